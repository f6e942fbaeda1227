// recipient-ingest's cases of serve: what it refuses before it starts (the
// server itself is tested on loopback in serve_http_test.cpp). Rows of the
// one table tool_cases.cpp registers (see tool_case.hpp).
#include <vector>

#include "tool_cases.hpp"

namespace service::tools::tool_test {
namespace {

constexpr MakeRow ROWS[] = {
    [] -> ToolCase {
      return {.name = "serve_needs_a_webhook_secret_file",
              .args = {"serve", "--github", "octo-org/5", "--store", "s.db"},
              .status = 2,
              .out = {is("")},
              .err = {starts("recipient-ingest: --webhook-secret-file is "
                             "required")},
              .absent = {"s.db"}};
    },
    [] -> ToolCase {
      return {.name = "serve_refuses_an_address_that_is_none",
              .args = {"serve", "--github", "octo-org/5", "--store", "s.db",
                       "--webhook-secret-file", "secret", "--listen", "8080"},
              .status = 2,
              .out = {is("")},
              .err = {is("recipient-ingest: --listen: an address is HOST:PORT, "
                         "such as 127.0.0.1:8080 or [::1]:8080, not \"8080\"\n"
                         "Run with --help for more information.\n")}};
    },
    [] -> ToolCase {
      // --wait-lock reads as for a run: digits and a point.
      return {
          .name = "serve_refuses_a_wait_lock_with_an_exponent",
          .args = {"serve", "--github", "octo-org/5", "--store", "s.db",
                   "--webhook-secret-file", "secret", "--wait-lock", "1e1"},
          .status = 2,
          .out = {is("")},
          .err = {starts("recipient-ingest: --wait-lock takes seconds from 0 "
                         "to 86400, not \"1e1\"")},
          .absent = {"s.db"}};
    },
    [] -> ToolCase {
      // A lease of under a second would change hands at each pause of a
      // loaded host.
      return {
          .name = "serve_refuses_a_lease_term_under_a_second",
          .args = {"serve", "--github", "octo-org/5", "--store", "s.db",
                   "--webhook-secret-file", "secret", "--lease-term", "0.5"},
          .status = 2,
          .out = {is("")},
          .err = {starts("recipient-ingest: --lease-term takes seconds from 1 "
                         "to 600, not \"0.5\"")},
          .absent = {"s.db"}};
    },
    [] -> ToolCase {
      // Several servers share a PostgreSQL store; its password never goes
      // on their command lines, where ps shows it.
      return {.name = "serve_refuses_a_store_address_with_a_password",
              .args = {"serve", "--github", "octo-org/5", "--store",
                       "postgresql://ingest:hunter2@db.example/recipients",
                       "--webhook-secret-file", "secret"},
              .status = 2,
              .out = {is("")},
              .err = {has("the address holds a password"), lacks("hunter2")}};
    },
    [] -> ToolCase {
      return {
          .name = "serve_refuses_an_empty_secret",
          .prepare = "printf '\\n' > secret && chmod 600 secret",
          .args = {"serve", "--github", "octo-org/5", "--store", "s.db",
                   "--webhook-secret-file", "secret"},
          .set_env = {"GH_TOKEN=t"},
          .status = 2,
          .out = {is("")},
          .err = {starts(
              "recipient-ingest: secret is empty; GitHub signs deliveries only "
              "with a secret")},
          .absent = {"s.db"}};
    },
    [] -> ToolCase {
      return {
          .name = "serve_refuses_a_secret_others_may_read",
          .prepare = "printf 'hush\\n' > secret && chmod 644 secret",
          .args = {"serve", "--github", "octo-org/5", "--store", "s.db",
                   "--webhook-secret-file", "secret"},
          .set_env = {"GH_TOKEN=t"},
          .status = 2,
          .out = {is("")},
          .err = {starts("recipient-ingest: secret may be read by its group or "
                         "others"),
                  lacks("hush")},
          .absent = {"s.db"}};
    },
};

}  // namespace

void add_serve_cases(std::vector<ToolCase>& rows) { add_rows(rows, ROWS); }

}  // namespace service::tools::tool_test
