// A row source over tables held in memory, standing in for the remote
// service in tests.
//
// Every operation only reads the source, so one source may serve any number
// of threads at once once it is filled.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/github_ingest.hpp"

namespace service::sync::github_ingest {

class InMemoryRowSource final : public RowSource {
 public:
  InMemoryRowSource() = default;
  InMemoryRowSource(InMemoryRowSource&&) = default;
  InMemoryRowSource& operator=(InMemoryRowSource&&) = default;
  ~InMemoryRowSource() override = default;

  // A deep copy of the rows stored under exactly (`first`, `second`);
  // NotFound when nothing is stored there.
  [[nodiscard]] std::expected<std::vector<IngestRow>, SourceError> fetch_rows(
      std::string_view first, std::string_view second) override;

  // Always succeed, with an absent, empty or no value; the arguments are
  // ignored.
  [[nodiscard]] std::expected<std::optional<std::string>, SourceError>
  extra_operation_1(std::string_view a, std::string_view b) override;
  [[nodiscard]] std::expected<void, SourceError> extra_operation_2(
      std::string_view a, std::string_view b, std::string_view c,
      std::string_view d) override;
  [[nodiscard]] std::expected<std::vector<std::string>, SourceError>
  extra_operation_3(std::string_view a, std::string_view b) override;
  [[nodiscard]] std::expected<void, SourceError> extra_operation_4(
      std::string_view a, std::string_view b, std::string_view c,
      std::string_view d) override;
  [[nodiscard]] std::expected<std::string, SourceError> extra_operation_5(
      std::string_view a, std::string_view b) override;

 private:
  friend InMemoryRowSource with_rows(InMemoryRowSource source,
                                     std::string_view first,
                                     std::string_view second,
                                     std::vector<IngestRow> rows);

  using TableKey = std::pair<std::string, std::string>;
  // Hashes an owned key and a pair of views alike, so a fetch needs no copy
  // of the keys it is asked for.
  struct TableKeyHash {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(
        std::pair<std::string_view, std::string_view> key) const noexcept;
    [[nodiscard]] std::size_t operator()(const TableKey& key) const noexcept {
      return (*this)(
          std::pair<std::string_view, std::string_view>(key.first, key.second));
    }
  };
  struct TableKeyEqual {
    using is_transparent = void;
    template <typename A, typename B>
    [[nodiscard]] bool operator()(const A& a, const B& b) const noexcept {
      return std::string_view(a.first) == std::string_view(b.first) &&
             std::string_view(a.second) == std::string_view(b.second);
    }
  };

  std::unordered_map<TableKey, std::vector<IngestRow>, TableKeyHash,
                     TableKeyEqual>
      tables;
};

// `source` with `rows` stored under (`first`, `second`), replacing a list
// stored there before. Chainable: the source is moved in and out.
[[nodiscard]] InMemoryRowSource with_rows(InMemoryRowSource source,
                                          std::string_view first,
                                          std::string_view second,
                                          std::vector<IngestRow> rows);

}  // namespace service::sync::github_ingest
