/*
 * Turns a project named "OWNER/NUMBER" into a table of rows together with what reading it cost.
 * The read finds the token, checks its bytes, and only then builds the transport and the source
 * that carries the token, so a missing or malformed token ends the run before a fetch. Each step
 * hands back a finished one-line message on failure. After a successful fetch the same source
 * object is asked for its cost, its unreadable fields and its hidden items, so it has to stay
 * alive until the result is built.
 */
#include "github/github_input.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <variant>

#include "files/input_text.hpp"
#include "readers/row_tables.hpp"
#include "sync/github_ingest/mapping.hpp"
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

projects::ProjectSourceOptions source_options(const GitHubRead& read,
                                              const std::string& token) {
  projects::ProjectSourceOptions out{.endpoint = read.endpoint,
                                     .token = token,
                                     .columns = {ingest::MAPPED_COLUMNS.begin(),
                                                 ingest::MAPPED_COLUMNS.end()}};
  // An absent deadline or point limit stays absent; no default is chosen here.
  out.request_timeout = read.request_timeout;
  out.deadline = read.deadline;
  out.max_points = read.max_points;
  return out;
}

}  // namespace

std::expected<FoundToken, std::string> find_token(
    const std::optional<std::string>& token_file) {
  const std::string how =
      "set GH_TOKEN (or GITHUB_TOKEN) or give --token-file FILE; the token "
      "needs the read:project scope";
  // The environment is looked at only when no file was named. A named file that cannot be read or
  // is empty is an error, not a reason to fall back to a variable.
  if (!token_file) {
    if (auto token = environment("GH_TOKEN"))
      return FoundToken{*token, "GH_TOKEN"};
    if (auto token = environment("GITHUB_TOKEN")) {
      return FoundToken{*token, "GITHUB_TOKEN"};
    }
    return std::unexpected("recipient-ingest: --github needs a token: " + how);
  }
  const std::string name = display_name(*token_file);
  const auto bytes = read_secret_file(
      *token_file, {.what = "the token",
                    .kind = "a token file",
                    .alone = "a token file holds the token alone",
                    .limit = MAX_TOKEN_FILE});
  if (!bytes) return std::unexpected("recipient-ingest: " + bytes.error());
  // Without a line feed, find() gives npos and substr() takes the whole text. "abc \r\nnote"
  // becomes "abc": the cut drops the second line, the loop drops the carriage return and then the
  // space. Leading blanks stay and are left for token_problem to refuse.
  std::string token = bytes->substr(0, bytes->find('\n'));
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' ||
                            token.back() == '\t')) {
    token.pop_back();
  }
  if (token.empty()) {
    return std::unexpected("recipient-ingest: " + name +
                           " holds no token: " + how);
  }
  return FoundToken{std::move(token), "--token-file " + name};
}

std::optional<std::string> token_problem(std::string_view token,
                                         std::string_view source) {
  // Accepts bytes 0x21 to 0x7E. The cast makes the comparison the same whether char is signed or
  // not. An empty token passes here, since find_token has already turned that case into an error.
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      return "recipient-ingest: the token from " + std::string(source) +
             " holds a control character, a space or a byte outside ASCII, "
             "which no GitHub token has (a line end copied along?); it is "
             "not sent";
    }
  }
  return std::nullopt;
}

std::expected<ProjectRows, std::string> read_github_project(
    const GitHubRead& read) {
  // Comes before find_token, so that a token read from a file is never in memory while the process
  // can still be dumped.
  make_undumpable();
  auto token = find_token(read.token_file);
  if (!token) return std::unexpected(token.error());
  if (auto problem = token_problem(token->token, token->source)) {
    return std::unexpected(*problem);
  }
  const std::string& project = read.project;
  // Expects a slash in the project: "octo-org/5" splits into "octo-org" and "5". Without one, npos
  // + 1 wraps to 0 and both halves would be the whole text.
  const std::size_t slash = project.find('/');

  projects::CurlTransport transport({.request_timeout = read.request_timeout});
  // Declared after the transport it is given, so it is destroyed first.
  projects::GitHubProjectSource source(transport,
                                       source_options(read, token->token));
  auto rows =
      source.fetch_rows(project.substr(0, slash), project.substr(slash + 1));
  if (!rows) {
    // The two tests leave Transport as the alternative std::get expects; it throws on any other,
    // so a new kind of SourceError needs its own branch above that call.
    const ingest::SourceError& error = rows.error();
    if (std::holds_alternative<ingest::NotFound>(error)) {
      return std::unexpected("GitHub project " + project +
                             ": not found, or not visible to this token");
    }
    if (std::holds_alternative<ingest::Unauthorized>(error)) {
      return std::unexpected("GitHub project " + project + ": the token from " +
                             token->source +
                             " was refused; it needs the read:project scope");
    }
    // The source's text already names the project.
    return std::unexpected(std::get<ingest::Transport>(error).message);
  }
  const projects::ReadCost cost = source.last_cost();
  return ProjectRows{.table = table_of(*rows),
                     .unreadable_fields = source.unreadable_fields(),
                     .figures = {.requests = cost.requests,
                                 .points = cost.points,
                                 .left = cost.remaining,
                                 .reset = cost.reset_at,
                                 .hidden_items = source.hidden_items()}};
}

}  // namespace service::tools
