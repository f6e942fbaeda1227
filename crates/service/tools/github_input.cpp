#include "github_input.hpp"

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <variant>

#include "input_text.hpp"
#include "sync/github_projects.hpp"

namespace service::tools {
namespace {

namespace ingest = sync::github_ingest;
namespace projects = sync::github_projects;

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, as the GitHub CLI takes it.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A process holding the token must not leave it in a core file.
void make_undumpable() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

// The columns the run reads: those the mapping maps, which include those
// its notices read (the colour and the profile URL).
std::vector<std::string> wanted_columns() {
  return {ingest::MAPPED_COLUMNS.begin(), ingest::MAPPED_COLUMNS.end()};
}

projects::ProjectSourceOptions source_options(const Options& options,
                                              const std::string& token) {
  const GitHubBudget& budget = options.github_budget;
  projects::ProjectSourceOptions out{.endpoint = options.github_endpoint,
                                     .token = token,
                                     .columns = wanted_columns()};
  out.request_timeout = budget.timeout;
  out.deadline = budget.deadline;
  out.max_points = budget.max_points;
  return out;
}

Notice unreadable_field_notice(const std::string& field) {
  return {.kind = NoticeKind::UnreadableField,
          .row_id = std::nullopt,
          .key = std::nullopt,
          .value = field,
          .message = "the project's field " + quote_for_message(field) +
                     " is of a kind this tool cannot read (such as sub-issue "
                     "progress or a parent issue); it gives no cell"};
}

}  // namespace

std::expected<std::string, std::string> find_token(
    const std::optional<std::string>& token_file) {
  if (auto token = environment("GH_TOKEN")) return *token;
  if (auto token = environment("GITHUB_TOKEN")) return *token;
  const std::string how =
      "set GH_TOKEN (or GITHUB_TOKEN) or give --token-file FILE; the token "
      "needs the read:project scope";
  if (!token_file) {
    return std::unexpected("recipient-ingest: --github needs a token: " + how);
  }
  std::ifstream in(*token_file);
  std::string token;
  if (!in || !std::getline(in, token)) {
    return std::unexpected("recipient-ingest: cannot read a token from " +
                           *token_file + ": " + how);
  }
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' ||
                            token.back() == '\t')) {
    token.pop_back();
  }
  if (token.empty()) {
    return std::unexpected("recipient-ingest: " + *token_file +
                           " holds no token: " + how);
  }
  return token;
}

std::optional<std::string> token_problem(std::string_view token) {
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      return "recipient-ingest: the token holds a control character, a space "
             "or a byte outside ASCII, which no GitHub token has (a line end "
             "copied along?); it is not sent";
    }
  }
  return std::nullopt;
}

std::expected<NoticedOutcome, std::string> ingest_github_project(
    const Options& options, std::span<const ingest::Recipient> previous,
    std::optional<SourceFigures>& figures) {
  make_undumpable();
  auto token = find_token(options.token_file);
  if (!token) return std::unexpected(token.error());
  if (auto problem = token_problem(*token)) return std::unexpected(*problem);
  const std::string& project = *options.github;
  const std::size_t slash = project.find('/');

  projects::CurlTransport transport(
      {.request_timeout = options.github_budget.timeout});
  projects::GitHubProjectSource source(transport,
                                       source_options(options, *token));
  auto outcome = ingest_noticing(
      source,
      {.first = project.substr(0, slash), .second = project.substr(slash + 1)},
      previous);
  if (!outcome) {
    const ingest::SourceError& error = outcome.error();
    if (std::holds_alternative<ingest::NotFound>(error)) {
      return std::unexpected("GitHub project " + project +
                             ": not found, or not visible to this token");
    }
    if (std::holds_alternative<ingest::Unauthorized>(error)) {
      return std::unexpected(
          "GitHub project " + project +
          ": the token was refused; it needs the read:project scope");
    }
    // The source's text already names the project.
    return std::unexpected(std::get<ingest::Transport>(error).message);
  }
  if (const std::size_t hidden = source.hidden_items(); hidden > 0) {
    std::fprintf(stderr, "%zu item%s hidden from this token\n", hidden,
                 hidden == 1 ? "" : "s");
  }
  const projects::ReadCost cost = source.last_cost();
  figures = SourceFigures{.requests = cost.requests,
                          .points = cost.points,
                          .left = cost.remaining,
                          .reset = cost.reset_at,
                          .hidden_items = source.hidden_items()};
  for (const std::string& field : source.unreadable_fields()) {
    outcome->notices.push_back(unreadable_field_notice(field));
  }
  return std::move(*outcome);
}

std::optional<std::string> gh_item_list_refusal(std::string_view path) {
  if (path == "-") return std::nullopt;
  std::ifstream in{std::string(path), std::ios::binary};
  char head[256] = {};
  in.read(head, sizeof head);
  std::string_view text(head, static_cast<std::size_t>(in.gcount()));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto skip_space = [&] {
    while (!text.empty() && (text[0] == ' ' || text[0] == '\n' ||
                             text[0] == '\r' || text[0] == '\t')) {
      text.remove_prefix(1);
    }
  };
  skip_space();
  if (!text.starts_with('{')) return std::nullopt;
  text.remove_prefix(1);
  skip_space();
  if (!text.starts_with("\"items\"")) return std::nullopt;
  return std::string(path) +
         " looks like the output of `gh project item-list --format json`, "
         "whose field names have their first letter lowered, so its columns "
         "do not match the project's; read the project itself with --github "
         "OWNER/NUMBER";
}

}  // namespace service::tools
