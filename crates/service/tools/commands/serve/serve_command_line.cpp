/*
 * Turns the arguments of `serve` into a checked ServeOptions. add_serve_command binds every option
 * to one shared ServeTexts: values that need no conversion go straight into its ServeOptions,
 * while durations and the connection count wait there as text. Once CLI11 has parsed, the
 * command's settle calls settle_serve, which converts those texts, checks the addresses and the
 * path, and returns either complete options or the first error. Settling is only meaningful after
 * parsing, because it asks CLI11 which options were given.
 */
#include "commands/serve/serve_command_line.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "cli/option_values.hpp"
#include "files/input_text.hpp"
#include "serve/http_server.hpp"

namespace service::tools {
namespace {

// What `serve` was given, as CLI11 leaves it.
struct ServeTexts {
  // CLI11 writes into these fields directly; an option that is not given leaves its field at the
  // ServeOptions default.
  ServeOptions options;
  // This and the texts below stay unconverted so that settle_serve can apply its own ranges and
  // name the option in its error.
  std::string gather_delay;
  std::string reconcile;
  std::string timeout;
  std::string wait_lock;
  std::string lease_term;
  std::string max_connections;
};

// Checks run in a fixed order and stop at the first failure, so two bad options yield one error,
// for the one tested earlier. The work is done on a copy, and `t` stays as CLI11 left it.
std::expected<ServeOptions, CommandLineExit> settle_serve(
    const CLI::App& command, const ServeTexts& t) {
  ServeOptions serve = t.options;
  // The same forms as a run's --github and --github-endpoint.
  if (auto problem = settle_github(serve.github, serve.github_endpoint)) {
    // A value here means failure, the reverse of the std::expected results below, where a value
    // means success.
    return std::unexpected(*problem);
  }
  // count tells a given option from an absent one. When it is 0 the text is not parsed at all and
  // the default in ServeOptions stands; the numeric options below follow the same pattern.
  if (command.count("--gather-delay") > 0) {
    auto value = seconds_option("--gather-delay", t.gather_delay, 0, 60);
    if (!value) return std::unexpected(value.error());
    serve.gather_delay = *value;
  }
  if (command.count("--reconcile") > 0) {
    // The upper bound is one week: 7 * 86'400 = 604'800 seconds.
    auto value = seconds_option("--reconcile", t.reconcile, 1, 7 * 86'400);
    if (!value) return std::unexpected(value.error());
    // The field holds whole seconds, so the cast drops a fraction: 90.5 becomes 90. The lower
    // bound of 1 keeps the result from being cut to 0, which 0.5 would be.
    serve.reconcile = std::chrono::duration_cast<std::chrono::seconds>(*value);
  }
  if (command.count("--timeout") > 0) {
    // Fractions are allowed, but the lower bound of 0.1 rules out a timeout of zero.
    auto value = seconds_option("--timeout", t.timeout, 0.1, 600);
    if (!value) return std::unexpected(value.error());
    serve.request_timeout = *value;
  }
  if (command.count("--wait-lock") > 0) {
    // No range is passed because wait_lock_seconds has its own rule, which `store import` and
    // `store copy` use as well; a change to it reaches all three commands.
    auto value = wait_lock_seconds(t.wait_lock);
    if (!value) return std::unexpected(value.error());
    serve.wait_lock = *value;
  }
  if (command.count("--lease-term") > 0) {
    auto value = seconds_option("--lease-term", t.lease_term, 1, 600);
    if (!value) return std::unexpected(value.error());
    serve.lease_term = *value;
  }
  if (command.count("--max-connections") > 0) {
    auto count =
        whole_option("--max-connections", t.max_connections, 1, 65'536);
    if (!count) return std::unexpected(count.error());
    // The lower bound of 1 makes this cast harmless to the value: a negative number, which would
    // turn into a huge std::size_t, has already been refused.
    serve.max_connections = static_cast<std::size_t>(*count);
  }
  // Both addresses are checked even when neither option was given, so the defaults pass through
  // the same parser. The pairs hold pointers to avoid copying the strings, and the name goes in
  // front of the parser's error to tell the two options apart. The parsed result is dropped; the
  // options keep the text.
  for (const auto& [name, address] :
       {std::pair{"--listen", &serve.listen},
        std::pair{"--admin-listen", &serve.admin_listen}}) {
    if (auto parsed = parse_listen_address(*address); !parsed) {
      return std::unexpected(
          usage_error(std::string(name) + ": " + parsed.error()));
    }
  }
  // An empty path fails this test too. `webhook` is refused, `/webhook` and a bare `/` are
  // accepted.
  if (!serve.webhook_path.starts_with('/')) {
    return std::unexpected(
        usage_error("--webhook-path takes a path such as /webhook, not " +
                    quote_for_message(serve.webhook_path)));
  }
  return serve;
}

}  // namespace

Command add_serve_command(CLI::App& app, ServeMode mode) {
  // CLI11 keeps references to the bound fields and writes them during parsing, after this function
  // has returned, so they cannot live on its stack. The settle lambda at the end holds a share of
  // the object; `t` is only a shorthand for registering.
  auto texts = std::make_shared<ServeTexts>();
  ServeTexts& t = *texts;
  // The parent app owns the subcommand, so this plain pointer, also captured by the settle lambda,
  // is valid only as long as `app` lives.
  CLI::App* command = app.add_subcommand(
      "serve",
      "Keeps the store current from the board's webhooks: receives GitHub's "
      "projects_v2_item deliveries (signed with the webhook's secret), "
      "reads the items they name, and applies them as runs; reads the whole "
      "board at start and every --reconcile seconds. Runs until SIGTERM or "
      "SIGINT.");
  command
      ->add_option("--github", t.options.github,
                   "The organization's project (OWNER/NUMBER, or its URL); "
                   "the token comes from --token-file, GH_TOKEN or "
                   "GITHUB_TOKEN and needs read:project")
      ->type_name("OWNER/NUMBER")
      ->required();
  command
      ->add_option("--github-endpoint", t.options.github_endpoint,
                   "GitHub's API (default https://api.github.com)")
      ->type_name("URL");
  command
      ->add_option("--token-file", t.options.token_file,
                   "File whose first line is the token (mode 600)")
      ->type_name("FILE");
  command
      ->add_option("--store", t.options.store,
                   "The recipients' store (created when missing)")
      ->type_name("FILE")
      ->required();
  command
      ->add_option(
          "--store-schema", t.options.schema,
          "The schema of a PostgreSQL --store, its journal and its worker's "
          "lease (default recipient_ingest)")
      ->type_name("NAME");
  // The default that the help describes is not worked out here or in settle_serve; without the
  // option the field passes on as ServeOptions initialises it.
  command
      ->add_option("--journal", t.options.journal,
                   "Where accepted deliveries wait to be read (default: the "
                   "store's name with .deliveries added)")
      ->type_name("FILE");
  command
      ->add_option("--webhook-secret-file", t.options.webhook_secret_file,
                   "File holding the webhook's secret (mode 600; one trailing "
                   "line end is dropped)")
      ->type_name("FILE")
      ->required();
  command
      ->add_option("--listen", t.options.listen,
                   "The webhook's address, HOST:PORT or [::1]:PORT (default "
                   "127.0.0.1:8080); put a TLS proxy in front")
      ->type_name("ADDRESS");
  command
      ->add_option("--admin-listen", t.options.admin_listen,
                   "The address of /changes, /metrics and /healthz (default "
                   "127.0.0.1:8081); keep it private, /changes holds personal "
                   "data")
      ->type_name("ADDRESS");
  // An option bound to a list would otherwise take several values after one flag. With extra
  // arguments off, each name needs its own flag: `--admin-host a --admin-host b`.
  command
      ->add_option("--admin-host", t.options.admin_hosts,
                   "A Host name the admin address answers besides localhost "
                   "and IP addresses (others get 403, against DNS "
                   "rebinding); repeatable")
      ->type_name("NAME")
      ->allow_extra_args(false);
  command
      ->add_option("--webhook-path", t.options.webhook_path,
                   "The path deliveries are POSTed to (default /webhook)")
      ->type_name("PATH");
  // The default in this help text is only prose; the value in force comes from ServeOptions, so
  // the two have to be changed together. The same goes for the other defaults named here.
  command
      ->add_option("--gather-delay", t.gather_delay,
                   "Seconds a burst of deliveries gathers into one read "
                   "(default 0.25)")
      ->type_name("SECONDS");
  command
      ->add_option("--reconcile", t.reconcile,
                   "Seconds between whole reads of the board (default 3600)")
      ->type_name("SECONDS");
  command
      ->add_option("--on-change", t.options.on_change,
                   "Run this command with each run's JSON document on standard "
                   "input, one at a time")
      ->type_name("COMMAND");
  command
      ->add_option("--timeout", t.timeout,
                   "Seconds one request to GitHub may take, and an idle "
                   "client is kept (default 15)")
      ->type_name("SECONDS");
  command
      ->add_option("--wait-lock", t.wait_lock,
                   "Seconds a run waits while another writes the store "
                   "(default 30)")
      ->type_name("SECONDS");
  command
      ->add_option("--lease-term", t.lease_term,
                   "Beside a PostgreSQL store that several servers share: "
                   "seconds the worker's lease lasts unrenewed before another "
                   "server takes over (default 10)")
      ->type_name("SECONDS");
  command
      ->add_option("--max-connections", t.max_connections,
                   "Connections the webhook's address holds at once, 1 to "
                   "65536 (default 256)")
      ->type_name("N");
  command->add_flag("--quiet", t.options.quiet, "Log errors only");
  // The lambda captures `texts` rather than `t`, since a reference would not keep the object
  // alive, and it reads the values when it is called, not now.
  return checked_command<ServeOptions>(
      command, [command, texts] { return settle_serve(*command, *texts); },
      std::move(mode));
}

}  // namespace service::tools
