#!/usr/bin/env python3
"""The example GitHub Actions workflow, checked for what a run would trip on.

yamllint checks the YAML itself; this checks the names it uses: the actions
it takes, the steps, inputs and secrets its expressions name, the tool's
options in its commands, and the rules the README gives for it (the report
appended to the job summary, the snapshot saved whatever the status, no
start from nothing unless asked, a missing snapshot failing the job, not the
built-in GITHUB_TOKEN).

    python3 workflow_test.py WORKFLOW TOOL
"""
import re
import subprocess
import sys

import yaml

KNOWN_ACTIONS = {
    "actions/checkout@v4",
    "actions/cache/restore@v4",
    "actions/cache/save@v4",
}
CRON_FIELD = re.compile(r"^(\*|[0-9]+(-[0-9]+)?)(/[0-9]+)?(,[0-9]+)*$")


def main(workflow_path, tool):
    with open(workflow_path, encoding="utf-8") as f:
        text = f.read()
    workflow = yaml.safe_load(text)
    problems = []
    # YAML 1.1 reads the key "on" as true.
    triggers = workflow.get("on", workflow.get(True))
    if not isinstance(triggers, dict):
        return ["no triggers under on:"]
    for schedule in triggers.get("schedule", []):
        fields = schedule.get("cron", "").split()
        if len(fields) != 5 or not all(CRON_FIELD.match(f) for f in fields):
            problems.append(f"not a five-field cron schedule: {schedule}")
    if not triggers.get("schedule"):
        problems.append("no schedule")
    inputs = set((triggers.get("workflow_dispatch") or {}).get("inputs", {}))

    options = set(
        re.findall(r"--[a-z][a-z-]*",
                   subprocess.run([tool, "--help"], capture_output=True,
                                  text=True, check=True).stdout))
    for name, job in workflow.get("jobs", {}).items():
        steps = job.get("steps", [])
        ids = {step["id"] for step in steps if "id" in step}
        runs = []
        for step in steps:
            uses = step.get("uses")
            if uses is not None and uses not in KNOWN_ACTIONS:
                problems.append(f"{name}: unknown action {uses}")
            if "run" in step:
                runs.append(step["run"])
            expressions = " ".join(
                re.findall(r"\$\{\{(.*?)\}\}", yaml.safe_dump(step)) +
                [str(step.get("if", ""))])
            for used in re.findall(r"steps\.([A-Za-z0-9_-]+)\.", expressions):
                if used not in ids:
                    problems.append(f"{name}: no step with id {used}")
            for used in re.findall(r"inputs\.([A-Za-z0-9_-]+)", expressions):
                if used not in inputs:
                    problems.append(f"{name}: no input {used}")
            if "secrets.GITHUB_TOKEN" in expressions:
                problems.append(f"{name}: GITHUB_TOKEN cannot read an "
                                "organization's projects")
            if uses == "actions/cache/save@v4" and "always()" not in str(
                    step.get("if", "")):
                problems.append(f"{name}: the snapshot is not saved when "
                                "the job fails")
        # Each command of a script, its continued lines joined.
        commands = [
            command.strip() for run in runs
            for command in run.replace("\\\n", " ").splitlines()
        ]
        tool_runs = [c for c in commands if c.startswith("recipient-ingest ")]
        # Options handed to the tool through the environment count too.
        env_values = [
            str(value) for step in steps
            if any("recipient-ingest " in c for c in step.get("run", "").split("\n"))
            for value in (step.get("env") or {}).values()
        ]
        for text in env_values:
            for option in re.findall(r"(?<![\w-])--[a-z][a-z-]*", text):
                if option not in options:
                    problems.append(f"{name}: recipient-ingest has no "
                                    f"{option}")
        for run in tool_runs:
            for option in re.findall(r"(?<![\w-])--[a-z][a-z-]*", run):
                if option not in options:
                    problems.append(f"{name}: recipient-ingest has no "
                                    f"{option}")
            if '>> "$GITHUB_STEP_SUMMARY"' not in run:
                problems.append(f"{name}: the report is not appended to the "
                                "job summary")
            if "--output" in run and "GITHUB_STEP_SUMMARY" in run:
                problems.append(f"{name}: --output would replace the job "
                                "summary")
            if "--previous-missing-ok" in run:
                problems.append(f"{name}: starts from nothing whatever "
                                "the cache holds")
        if not tool_runs:
            problems.append(f"{name}: recipient-ingest is never run")
        # A missing cache fails the job: an evicted snapshot would report
        # every recipient as new.
        restores = [step.get("id") for step in steps
                    if step.get("uses") == "actions/cache/restore@v4"]
        guarded = any(
            f"steps.{restore}.outputs.cache-matched-key == ''" in str(
                step.get("if", "")) and "exit 1" in step.get("run", "")
            for step in steps for restore in restores)
        if not guarded:
            problems.append(f"{name}: a missing snapshot does not fail the "
                            "job")
    return problems


if __name__ == "__main__":
    found = main(sys.argv[1], sys.argv[2])
    for problem in found:
        print(problem)
    sys.exit(1 if found else 0)
