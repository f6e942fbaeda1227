#include "github_input.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <variant>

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

std::expected<NoticedOutcome, std::string> ingest_github_project(
    const Options& options, std::span<const ingest::Recipient> previous) {
  auto token = find_token(options.token_file);
  if (!token) return std::unexpected(token.error());
  const std::string& project = *options.github;
  const std::size_t slash = project.find('/');

  projects::CurlTransport transport;
  projects::GitHubProjectSource source(
      transport, {.endpoint = options.github_endpoint, .token = *token});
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
  if (const std::size_t hidden = source.hidden_items();
      hidden > 0 && !options.quiet) {
    std::fprintf(stderr, "%zu item%s hidden from this token\n", hidden,
                 hidden == 1 ? "" : "s");
  }
  return std::move(*outcome);
}

std::optional<std::string> gh_item_list_refusal(std::string_view name,
                                                std::string_view text) {
  text = text.substr(0, 256);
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
