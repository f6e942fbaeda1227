// Maps one row through the installed library; exits 0 when the key is right
// and the library it runs with is the version of the headers it was built
// with.
#include <service/version.hpp>
#include <span>
#include <sync/github_ingest.hpp>

int main() {
  namespace ingest = service::sync::github_ingest;
  ingest::IngestRow row{.row_id = "r"};
  row.fields.emplace("github_profile_url", " https://GitHub.com/Octocat/ ");
  const ingest::MappedRows mapped = ingest::map_rows(std::span(&row, 1));
  return mapped.recipients.size() == 1 &&
                 mapped.recipients[0].recipient_key == "octocat" &&
                 service::library_version() == service::VERSION
             ? 0
             : 1;
}
