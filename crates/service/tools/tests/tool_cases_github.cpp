// recipient-ingest's cases of --github: the project named wrongly and the
// bounds of a read, each refused before any request or token. Rows of the one
// table tool_cases.cpp registers (see tool_case.hpp).
#include <string>
#include <utility>
#include <vector>

#include "tool_cases.hpp"

namespace service::tools::tool_test {
namespace {

// A usage error of --github, before any request: no token is needed to see
// it.
struct GitHubProjectRow {
  std::string_view name;  // the test is recipient_ingest.github_project_<name>
  // One element of the argument list, placed right after --github, so the space in "a b/7" stays
  // inside a single value.
  std::string_view project;
  Check message;
};

ToolCase github_project_case(GitHubProjectRow row) {
  // Both token variables are unset so that the expected message cannot depend on a token being
  // there. The command names out.json as its output and the case then wants it absent, so a run
  // that wrote anything before refusing would fail.
  return {.name = "github_project_" + std::string(row.name),
          .args = {"--github", row.project, "--output", "out.json"},
          .unset_env = {"GH_TOKEN", "GITHUB_TOKEN"},
          .status = 2,
          .out = {is("")},
          .err = {row.message},
          .absent = {"out.json"}};
}

// The rows go from the shape of the value to its parts. "octo/1/2" has an owner and a number but
// the wrong shape, so it gets the OWNER/NUMBER message; "o/0" has the right shape, so the number
// is blamed; "a b/7" has a good number, so the owner is. The number of twenty nines is past what
// 64 bits hold and must still be quoted as typed, not as a wrapped or clamped value.
const std::vector<GitHubProjectRow> GITHUB_PROJECT_ERRORS = {
    {"no_slash", "octo",
     starts("recipient-ingest: --github takes OWNER/NUMBER, such as "
            "octo-org/5, or the project's URL")},
    {"no_number", "octo/",
     starts("recipient-ingest: --github takes OWNER/NUMBER")},
    {"no_owner", "/5", starts("recipient-ingest: --github takes OWNER/NUMBER")},
    {"two_slashes", "octo/1/2",
     starts("recipient-ingest: --github takes OWNER/NUMBER")},
    {"url_of_a_repository", "https://github.com/octo/app",
     starts("recipient-ingest: --github takes OWNER/NUMBER")},
    {"number_zero", "o/0",
     starts("recipient-ingest: --github: the project number must be a whole "
            "number from 1 to 2147483647, not \"0\"")},
    {"number_negative", "o/-1",
     like(
         R"(^recipient-ingest: --github: the project number must be [^\n]*, not "-1")")},
    {"number_fraction", "o/1.5",
     like(
         R"(^recipient-ingest: --github: the project number must be [^\n]*, not "1.5")")},
    {"number_too_large", "o/99999999999999999999",
     like(
         R"(^recipient-ingest: --github: the project number must be [^\n]*, not "99999999999999999999")")},
    {"owner_not_a_login", "a b/7",
     starts("recipient-ingest: --github: \"a b\" is not a GitHub login")},
};

// The bounds of a read from GitHub, each refused out of its range before any
// token is looked for.
struct GitHubBoundRow {
  std::string_view name;  // the test is recipient_ingest.github_<name>
  Texts args;
  Check message;
};

ToolCase github_bound_case(GitHubBoundRow row) {
  // "octo/1" is well formed, which leaves the bound in row.args as the only thing to refuse.
  Texts args = {"--github", "octo/1"};
  args.insert(args.end(), row.args.begin(), row.args.end());
  args.insert(args.end(), {"--output", "out.json"});
  return {.name = "github_" + std::string(row.name),
          .args = std::move(args),
          .status = 2,
          .out = {is("")},
          .err = {row.message},
          .absent = {"out.json"}};
}

// The rows take a value below the range (0.5 where 1 is the least), one above it (1e9 against
// 86400), text that is no number, a fraction where a whole number is due, and an empty value,
// which must be refused and not read as the option left out. The line break after the quoted value
// pins the end of the message's first line.
const std::vector<GitHubBoundRow> GITHUB_BOUNDS = {
    {"timeout_out_of_range_0",
     {"--timeout", "0"},
     starts("recipient-ingest: --timeout takes seconds from 0.1 to 600, not "
            "\"0\"\n")},
    {"timeout_out_of_range_ten",
     {"--timeout", "ten"},
     starts("recipient-ingest: --timeout takes seconds from 0.1 to 600, not "
            "\"ten\"\n")},
    {"deadline_out_of_range_0_5",
     {"--deadline", "0.5"},
     starts("recipient-ingest: --deadline takes seconds from 1 to 86400, not "
            "\"0.5\"\n")},
    {"deadline_out_of_range_1e9",
     {"--deadline", "1e9"},
     starts("recipient-ingest: --deadline takes seconds from 1 to 86400, not "
            "\"1e9\"\n")},
    {"max-points_out_of_range_0",
     {"--max-points", "0"},
     starts("recipient-ingest: --max-points takes a whole number from 1 to "
            "1000000, not \"0\"\n")},
    {"max-points_out_of_range_2_5",
     {"--max-points", "2.5"},
     starts("recipient-ingest: --max-points takes a whole number from 1 to "
            "1000000, not \"2.5\"\n")},
    {"timeout_empty_is_refused",
     {"--timeout", ""},
     starts("recipient-ingest: --timeout takes seconds from 0.1 to 600, not "
            "\"\"\n")},
};

constexpr MakeRow ROWS[] = {
    // A control character in the owner or the endpoint is escaped, as in file
    // names.
    [] -> ToolCase {
      return {.name = "github_project_with_an_escape_is_shown_escaped",
              .args = {"--github", "acme\033x/7"},
              .status = 2,
              .out = {is("")},
              .err = {starts("recipient-ingest: --github: \"acme\\u{1b}x\" "
                             "is not a "
                             "GitHub login"),
                      unlike(R"(acme.x)")}};
    },
    [] -> ToolCase {
      return {.name = "github_endpoint_with_an_escape_is_refused_escaped",
              .args = {"--github", "o/7", "--github-endpoint",
                       "https://a\033x/api"},
              .status = 2,
              .out = {is("")},
              .err = {starts("recipient-ingest: --github-endpoint takes a "
                             "URL such "
                             "as https://HOST/api, not "
                             "\"https://a\\u{1b}x/api\"\n"),
                      unlike(R"(a.x/api")")}};
    },
    [] -> ToolCase {
      return {
          .name = "github_bounds_need_github",
          .files = {"data/short_rows.tsv"},
          .args = {"short_rows.tsv", "--timeout", "5", "--output", "out.json"},
          .status = 2,
          .out = {is("")},
          .err = {starts("recipient-ingest: --timeout requires --github")},
          .absent = {"out.json"}};
    },
};

}  // namespace

// The vectors are filled during static initialization, so a call from another file's static
// initializer may find them still empty. Appending can reallocate rows, so references into it do
// not outlast the call.
void add_github_cases(std::vector<ToolCase>& rows) {
  add_rows(rows, ROWS);
  for (const GitHubProjectRow& row : GITHUB_PROJECT_ERRORS) {
    rows.push_back(github_project_case(row));
  }
  for (const GitHubBoundRow& row : GITHUB_BOUNDS) {
    rows.push_back(github_bound_case(row));
  }
}

}  // namespace service::tools::tool_test
