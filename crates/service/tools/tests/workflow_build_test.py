#!/usr/bin/env python3
"""The example workflow's build step, run as written over this source tree.

Its cmake commands are taken from the YAML: the configure runs in a fresh
folder beside a view of the source, the build's targets are "built" by
making every file their Ninja graph holds and that is not there yet (an
empty file each: compiling the tool again would cost CI minutes), and the
install step then runs as written under DESTDIR. It fails as the workflow
would when the tool component installs a file that no named target makes,
as a manual page does whose target the build step does not name.

    python3 workflow_build_test.py WORKFLOW SOURCE_DIR
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile

import yaml


def cmake_commands(workflow):
    """Each `cmake` command of the workflow's steps, its lines joined."""
    commands = []
    for job in workflow.get("jobs", {}).values():
        for step in job.get("steps", []):
            for line in step.get("run", "").replace("\\\n", " ").splitlines():
                words = shlex.split(line)
                if words and words[0] == "cmake":
                    commands.append(words)
    return commands


def option_values(words, option):
    """The words after `option` up to the next option."""
    if option not in words:
        return []
    values = []
    for word in words[words.index(option) + 1:]:
        if word.startswith("-"):
            break
        values.append(word)
    return values


def graph_files(build, targets):
    """The files in the Ninja graph of `targets`, relative to `build`."""
    graph = subprocess.run(["ninja", "-C", build, "-t", "graph", *targets],
                           capture_output=True, text=True, check=True).stdout
    return set(re.findall(r'\[label="([^"]+)"', graph))


def main(workflow_path, source):
    with open(workflow_path, encoding="utf-8") as f:
        commands = cmake_commands(yaml.safe_load(f))
    configure = [c for c in commands if "-B" in c]
    build = [c for c in commands if "--build" in c]
    install = [c for c in commands if "--install" in c]
    if len(configure) != 1 or len(build) != 1 or len(install) != 1:
        return [f"expected one configure, build and install: {commands}"]
    configure, build, install = configure[0], build[0], install[0]
    if option_values(configure, "-G") != ["Ninja"]:
        return ["the configure does not use Ninja, whose graph this reads"]
    folder = option_values(configure, "-B")[0]
    targets = option_values(build, "--target")
    if not targets:
        return ["the build names no target: it would build everything"]

    with tempfile.TemporaryDirectory() as work:
        # `-S .` is the checkout: the source's entries, without a build
        # folder of its own that the workflow's would land in.
        for name in os.listdir(source):
            if name not in ("build", folder):
                os.symlink(os.path.join(source, name),
                           os.path.join(work, name))
        ran = subprocess.run(configure, cwd=work, capture_output=True,
                             text=True)
        if ran.returncode != 0:
            return [f"configure failed:\n{ran.stdout}{ran.stderr}"]
        build_dir = os.path.join(work, folder)
        for name in graph_files(build_dir, targets):
            path = os.path.join(build_dir, name)
            if path.startswith(build_dir + os.sep) and not os.path.exists(path):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                open(path, "wb").close()
        root = os.path.join(work, "root")
        ran = subprocess.run(install, cwd=work, capture_output=True, text=True,
                             env=dict(os.environ, DESTDIR=root))
        if ran.returncode != 0:
            return [f"the install step fails after building {targets}:\n"
                    f"{ran.stdout}{ran.stderr}"]
        prefix = option_values(install, "--prefix")
        if not os.path.exists(root + os.path.join(*prefix, "bin",
                                                  "recipient-ingest")):
            return ["the install step installs no recipient-ingest"]
    return []


if __name__ == "__main__":
    found = main(sys.argv[1], sys.argv[2])
    for problem in found:
        print(problem)
    sys.exit(1 if found else 0)
