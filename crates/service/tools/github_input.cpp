/*
 * Serves the `--github` side of the tool: it normalises the argument to "OWNER/NUMBER", finds and
 * checks a token, runs the ingest over the project, and recognises a JSON export that would not
 * map. The ingest expects its project in the form github_project returns, because it splits at the
 * first slash without checking again. Token lookup and token check run in that order before the
 * source exists, and the cost, hidden items and unreadable fields are collected from the source
 * once the ingest has succeeded. Failures travel as finished messages, so callers need not know
 * the source's error types.
 */
#include "github_input.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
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

// Joins the endpoint, the token and the run's budget into what the source takes. Limits the budget
// leaves unset are passed on unset.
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

// Concerns a field of the whole project, so it has neither row nor key. The value keeps the
// field's name as it is, while the message quotes it for display.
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

std::expected<FoundToken, std::string> find_token(
    const std::optional<std::string>& token_file) {
  const std::string how =
      "set GH_TOKEN (or GITHUB_TOKEN) or give --token-file FILE; the token "
      "needs the read:project scope";
  // GH_TOKEN wins over GITHUB_TOKEN, and neither is consulted once a file is named, even if that
  // file turns out to be unusable.
  if (!token_file) {
    if (auto token = environment("GH_TOKEN"))
      return FoundToken{*token, "GH_TOKEN"};
    if (auto token = environment("GITHUB_TOKEN")) {
      return FoundToken{*token, "GITHUB_TOKEN"};
    }
    return std::unexpected("recipient-ingest: --github needs a token: " + how);
  }
  const std::string name = display_name(*token_file);
  const int fd = ::open(token_file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        "recipient-ingest: " +
        failure_message(*token_file, "cannot read the token", errno));
  }
  struct stat status {};
  // The mode is taken from the open descriptor, not from the path, so the file checked is the file
  // read even if the path is replaced meanwhile. Mode 0640 leaves 0040 under the mask and is
  // refused; 0600 leaves 0. Pipes and other non-regular files skip the test, as their mode bits do
  // not describe a stored secret.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    return std::unexpected("recipient-ingest: " + name +
                           " may be read by its group or others; a token file "
                           "must be private: chmod 600 " +
                           name);
  }
  // Asks for one byte more than the limit, which is how an overlong file is told from one that
  // fits exactly: 4096 bytes pass, 4097 are refused below. The descriptor is closed before the
  // result is looked at, so each later return leaves nothing open.
  const auto bytes = read_at_most(fd, MAX_TOKEN_FILE + 1);
  ::close(fd);
  if (!bytes) {
    return std::unexpected(
        "recipient-ingest: " +
        failure_message(*token_file, "cannot read the token", bytes.error()));
  }
  if (bytes->size() > MAX_TOKEN_FILE) {
    return std::unexpected("recipient-ingest: " + name + " holds more than " +
                           std::to_string(MAX_TOKEN_FILE) +
                           " bytes; a token file holds the token alone");
  }
  // Text after the first line feed is ignored. Trimming then works from the back only, which copes
  // with files saved with CRLF line ends; a blank inside the token survives and is reported by
  // token_problem.
  std::string token = bytes->substr(0, bytes->find('\n'));
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' ||
                            token.back() == '\t')) {
    token.pop_back();
  }
  // Also reached when the first line is blank and the token stands on the second.
  if (token.empty()) {
    return std::unexpected("recipient-ingest: " + name +
                           " holds no token: " + how);
  }
  return FoundToken{std::move(token), "--token-file " + name};
}

std::expected<std::string, std::string> github_project(std::string_view text) {
  const std::string usage =
      "--github takes OWNER/NUMBER, such as octo-org/5, or the project's URL "
      "(https://github.com/orgs/octo-org/projects/5)";
  std::string_view path = text;
  for (const std::string_view scheme : {"https://", "http://"}) {
    if (path.starts_with(scheme)) {
      path.remove_prefix(scheme.size());
      const std::size_t slash = path.find('/');
      // Only the path is used. A URL with no slash after the host leaves an empty path, which
      // fails the owner test below and gives the usage message.
      path = slash == path.npos ? std::string_view() : path.substr(slash + 1);
      for (const std::string_view kind : {"orgs/", "users/"}) {
        if (path.starts_with(kind)) path.remove_prefix(kind.size());
      }
      const std::size_t owner_end = path.find('/');
      if (owner_end == path.npos ||
          !path.substr(owner_end + 1).starts_with("projects/")) {
        return std::unexpected(usage);
      }
      const std::string_view owner = path.substr(0, owner_end);
      // Skips the slash and the nine characters of "projects/", which the test above has proved
      // are there. For "octo-org/projects/5?pane=info" the owner ends at 8, so the number starts
      // at 18 and is then cut at the question mark.
      std::string_view number = path.substr(owner_end + 1 + 9);
      number = number.substr(0, number.find_first_of("/?#"));
      // Neither part holds a slash now, so the joined text has exactly one and cannot match a
      // scheme again: the recursion is one level deep. An empty number gives "octo-org/", refused
      // by the short form's checks.
      return github_project(std::string(owner) + "/" + std::string(number));
    }
  }
  // Exactly one slash, with text on both sides. This also guarantees that number.front() below has
  // a character to read.
  const std::size_t slash = path.find('/');
  if (slash == 0 || slash == path.npos || slash + 1 == path.size() ||
      path.find('/', slash + 1) != path.npos) {
    return std::unexpected(usage);
  }
  const std::string_view owner = path.substr(0, slash);
  const std::string_view number = path.substr(slash + 1);
  const bool login = std::ranges::all_of(owner, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
  if (!login) {
    return std::unexpected("--github: " + quote_for_message(owner) +
                           " is not a GitHub login (letters, digits and -)");
  }
  // GitHub's project numbers are positive 32-bit integers.
  std::int32_t value = 0;
  // The end pointer catches trailing text such as "5x", and the error code catches no digits or
  // overflow, such as 2147483648. A minus sign does parse, so "-5" is stopped by the test for less
  // than 1, and "05" by the test for a leading zero.
  const auto [end, failure] =
      std::from_chars(number.data(), number.data() + number.size(), value);
  if (failure != std::errc() || end != number.data() + number.size() ||
      value < 1 || number.front() == '0') {
    return std::unexpected(
        "--github: the project number must be a whole "
        "number from 1 to 2147483647, not " +
        quote_for_message(number));
  }
  return std::string(owner) + "/" + std::to_string(value);
}

std::optional<std::string> token_problem(std::string_view token,
                                         std::string_view source) {
  // Stops at the first byte outside 0x21 to 0x7E. The message names the token's source but quotes
  // none of its bytes.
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

std::expected<NoticedOutcome, std::string> ingest_github_project(
    const Options& options, std::span<const ingest::Recipient> previous,
    std::optional<SourceFigures>& figures) {
  make_undumpable();
  auto token = find_token(options.token_file);
  if (!token) return std::unexpected(token.error());
  if (auto problem = token_problem(token->token, token->source)) {
    return std::unexpected(*problem);
  }
  // The option must be set; it is dereferenced without a test.
  const std::string& project = *options.github;
  const std::size_t slash = project.find('/');

  projects::CurlTransport transport(
      {.request_timeout = options.github_budget.timeout});
  projects::GitHubProjectSource source(transport,
                                       source_options(options, token->token));
  // The ingest drives the source itself, so the requests happen inside this call and the source's
  // counters mean something only after it.
  auto outcome = ingest_noticing(
      source,
      {.first = project.substr(0, slash), .second = project.substr(slash + 1)},
      previous);
  // Each failure returns before `figures` is assigned, so the caller's value is then unchanged.
  if (!outcome) {
    const ingest::SourceError& error = outcome.error();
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
  // Being quiet silences this line only; the count still reaches the caller through the figures.
  // The ending follows the count: "1 item", "3 items".
  if (const std::size_t hidden = source.hidden_items();
      hidden > 0 && !options.quiet) {
    std::fprintf(stderr, "%zu item%s hidden from this token\n", hidden,
                 hidden == 1 ? "" : "s");
  }
  const projects::ReadCost cost = source.last_cost();
  figures = SourceFigures{.requests = cost.requests,
                          .points = cost.points,
                          .left = cost.remaining,
                          .reset = cost.reset_at,
                          .hidden_items = source.hidden_items()};
  // Appended after the notices the ingest made, in the order the source lists the fields.
  for (const std::string& field : source.unreadable_fields()) {
    outcome->notices.push_back(unreadable_field_notice(field));
  }
  // The outcome's error type is not this function's, so the value is moved out and wrapped anew.
  return std::move(*outcome);
}

// Matches a prefix rather than parsing: an opening brace whose first member is "items", with
// optional white space around the brace. `{"items": [` is refused, while `{"row_id": "a"` gives
// nothing and is left to the normal reader.
std::optional<std::string> gh_item_list_refusal(std::string_view name,
                                                std::string_view text) {
  // Bounds the work on large input; substr() clamps, so shorter text is fine. An export with more
  // leading white space than this is not recognised.
  text = text.substr(0, 256);
  // The byte order mark is three bytes and may stand only before the white space.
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
  return "recipient-ingest: " + std::string(name) +
         " looks like the output of `gh project item-list --format json`, "
         "whose field names have their first letter lowered, so its columns "
         "do not match the project's; read the project itself with --github "
         "OWNER/NUMBER";
}

}  // namespace service::tools
