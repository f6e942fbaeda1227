// One read of a project: its items page by page, or the items of a list of
// ids in batches, with the further pages of list values and the checks that
// the pages are one board's. Over the request loop, the fields learnt and
// the items' decoding. Internal to the source; not installed.
//
// One Fetch per read, used on the read's thread alone.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/row_source.hpp"
#include "sync/github_projects/item_values.hpp"
#include "sync/github_projects/known_fields.hpp"
#include "sync/github_projects/project_source.hpp"
#include "sync/github_projects/request_loop.hpp"

namespace service::sync::github_projects::detail {

class Fetch {
 public:
  // Borrows `transport` and `options`, which must outlive the fetch.
  Fetch(HttpTransport& transport, const ProjectSourceOptions& options,
        std::string url, std::string label);
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;

  // Every item of project `number` of `owner`; errors as `fetch_project`.
  std::expected<ProjectFetch, github_ingest::SourceError> whole(
      std::string_view owner, int number);
  // The items of `ids`; `known`: the fields a read before learnt, if any,
  // used instead of asking them and checked against those each answer
  // brings. Errors as `fetch_items`.
  std::expected<ProjectFetch, github_ingest::SourceError> by_id(
      std::string_view owner, int number, std::span<const std::string> ids,
      const KnownFields* known);
  // The fields this fetch learnt or found changed, for the next read by id.
  [[nodiscard]] const KnownFields* learned() const {
    return learned_ ? &known_ : nullptr;
  }

 private:
  std::expected<void, github_ingest::SourceError> learn_fields(
      std::string_view owner, int number);
  std::expected<KnownFields, github_ingest::SourceError> answered(
      simdjson::dom::element data, std::string_view what);
  void take(KnownFields known);
  [[nodiscard]] FieldChoice choice() const;
  [[nodiscard]] ItemReader reader() {
    return ItemReader(result_, known_, aliases_, more_lists_);
  }
  std::expected<std::optional<std::string>, github_ingest::SourceError>
  read_items_page(simdjson::dom::element data);
  std::expected<void, github_ingest::SourceError> read_nodes(
      simdjson::dom::element data, std::span<const std::string> ids,
      std::string_view what);
  std::expected<void, github_ingest::SourceError> finish_pending();
  std::expected<void, github_ingest::SourceError> no_token_in_rows(
      std::size_t first_row);
  std::expected<void, github_ingest::SourceError> each_item_once();
  // How far the read got, for a message that ends it early.
  [[nodiscard]] std::string progress() const;

  const ProjectSourceOptions& options_;
  std::string label_;
  KnownFields known_;
  std::vector<std::string> aliases_;  // "f0", "f1", ...: one a wanted field
  std::size_t total_items_{0};
  ProjectFetch result_;
  std::vector<MoreOfList> more_lists_;
  int pages_{0};
  std::size_t asked_ids_{0};  // a read by id: the ids asked so far
  std::size_t total_ids_{0};
  bool reading_by_id_{false};
  bool learned_{false};   // known_ is new: asked, or changed
  RequestLoop requests_;  // last: it borrows result_.cost and progress()
};

}  // namespace service::sync::github_projects::detail
