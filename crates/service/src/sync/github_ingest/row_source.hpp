// The interface through which the ingest gets its rows, and its errors.
//
// The module calls a source only from the caller's thread; whether one source
// may serve several calls at once is up to the implementation.
#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/github_ingest/records.hpp"

namespace service::sync::github_ingest {

// The source refused the credentials it was given.
struct Unauthorized {
  friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};

// The source holds no table under the requested keys.
struct NotFound {
  friend bool operator==(const NotFound&, const NotFound&) = default;
};

// Talking to the source failed; `message` says how.
struct Transport {
  std::string message{};

  friend bool operator==(const Transport&, const Transport&) = default;
};

// Why a row-source operation failed: exactly one of the three alternatives,
// in this order. A value; no operation of the module throws it.
struct SourceError : std::variant<Unauthorized, NotFound, Transport> {
  using variant::variant;

  friend bool operator==(const SourceError&, const SourceError&) = default;
};

// The error's only text form: "Unauthorized", "NotFound", or
// Transport("...") with the message quoted by `quote_debug`.
[[nodiscard]] std::string debug_text(const SourceError& error);

// Writes `debug_text(error)`; also what test failures print.
std::ostream& operator<<(std::ostream& out, const SourceError& error);
void PrintTo(const SourceError& error, std::ostream* out);

// Names the table to fetch. The module hands both texts to the source as they
// are and gives them no meaning.
struct SourceKeyPair {
  std::string first{};
  std::string second{};

  friend bool operator==(const SourceKeyPair&, const SourceKeyPair&) = default;
};

// A table of rows behind some service. Every operation borrows its texts for
// the call and returns a value or the reason it failed; none throws.
class RowSource {
 public:
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;
  virtual ~RowSource() = default;

  // The rows stored under (`first`, `second`), in the source's order.
  [[nodiscard]] virtual std::expected<std::vector<IngestRow>, SourceError>
  fetch_rows(std::string_view first, std::string_view second) = 0;

  // Further operations of the service; the ingest never calls them.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, SourceError>
  extra_operation_1(std::string_view a, std::string_view b) = 0;
  [[nodiscard]] virtual std::expected<void, SourceError> extra_operation_2(
      std::string_view a, std::string_view b, std::string_view c,
      std::string_view d) = 0;
  [[nodiscard]] virtual std::expected<std::vector<std::string>, SourceError>
  extra_operation_3(std::string_view a, std::string_view b) = 0;
  [[nodiscard]] virtual std::expected<void, SourceError> extra_operation_4(
      std::string_view a, std::string_view b, std::string_view c,
      std::string_view d) = 0;
  [[nodiscard]] virtual std::expected<std::string, SourceError>
  extra_operation_5(std::string_view a, std::string_view b) = 0;

 protected:
  RowSource() = default;
  // Implementations may be moved; the interface itself never is, so nothing
  // is sliced.
  RowSource(RowSource&&) = default;
  RowSource& operator=(RowSource&&) = default;
};

// A base for sources that serve `fetch_rows` alone: operations 2 to 6 each
// fail with `unsupported_operation(source_name)`, so an implementation only
// writes the fetch. It reads nothing but its name, from any thread.
class FetchOnlyRowSource : public RowSource {
 public:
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

  // The name given at construction, as the refusals show it.
  [[nodiscard]] const std::string& source_name() const { return name_; }

 protected:
  // `source_name` says what the source is ("a GitHub project"); it stands at
  // the start of every refusal.
  explicit FetchOnlyRowSource(std::string source_name);
  FetchOnlyRowSource(FetchOnlyRowSource&&) = default;
  FetchOnlyRowSource& operator=(FetchOnlyRowSource&&) = default;
  ~FetchOnlyRowSource() override = default;

 private:
  std::string name_;
};

// The error of every operation a fetch-only source refuses:
// Transport("<source_name> only fetches rows").
[[nodiscard]] SourceError unsupported_operation(std::string_view source_name);

}  // namespace service::sync::github_ingest
