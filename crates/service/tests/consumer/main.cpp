// Maps one row through the installed library, checks that the library it
// runs with is the version of the headers it was built with, that a GitHub
// source over plain HTTP is refused before any request, and that a store that
// does not exist is refused rather than made; exits 0 when all are right.
#include <service/version.hpp>
#include <span>
#include <sync/github_ingest.hpp>
#include <sync/github_projects.hpp>
#include <sync/recipient_store.hpp>

int main() {
  namespace ingest = service::sync::github_ingest;
  ingest::IngestRow row{.row_id = "r"};
  row.fields.emplace("github_profile_url", " https://GitHub.com/Octocat/ ");
  const ingest::MappedRows mapped = ingest::map_rows(std::span(&row, 1));
  namespace projects = service::sync::github_projects;
  projects::CurlTransport transport;
  projects::GitHubProjectSource source(
      transport, {.endpoint = "http://example.com", .token = "t"});
  const auto refused = source.fetch_rows("octo", "1");
  namespace store = service::sync::recipient_store;
  const auto missing = store::Store::open("no/such/folder/store.db");
  return !missing.has_value() &&
                 missing.error().kind == store::StoreErrorKind::NotFound &&
                 mapped.recipients.size() == 1 &&
                 mapped.recipients[0].recipient_key == "octocat" &&
                 service::library_version() == service::VERSION &&
                 !refused.has_value() &&
                 std::holds_alternative<ingest::Transport>(refused.error())
             ? 0
             : 1;
}
