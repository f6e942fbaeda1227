/*
 * Renders source errors as text and implements the operations that a fetch-only row source
 * refuses. Stream output and PrintTo both end in debug_text, so an error reads the same through
 * either. The extra operations ignore their arguments and return a Transport error built from the
 * source's name.
 */
#include "sync/github_ingest/row_source.hpp"

#include <ostream>
#include <utility>

#include "sync/github_ingest/text.hpp"

namespace service::sync::github_ingest {
namespace {

// There is no catch-all overload, so an error alternative without a matching one stops std::visit
// from compiling.
struct DebugText {
  std::string operator()(const Unauthorized&) const { return "Unauthorized"; }
  std::string operator()(const NotFound&) const { return "NotFound"; }
  std::string operator()(const Transport& error) const {
    return "Transport(" + quote_debug(error.message) + ")";
  }
};

}  // namespace

std::string debug_text(const SourceError& error) {
  return std::visit(DebugText{}, error);
}

std::ostream& operator<<(std::ostream& out, const SourceError& error) {
  return out << debug_text(error);
}

// The hook GoogleTest looks for when it prints a value in a failed assertion.
void PrintTo(const SourceError& error, std::ostream* out) { *out << error; }

// A source named "csv" gives the message "csv only fetches rows".
SourceError unsupported_operation(std::string_view source_name) {
  return Transport{std::string(source_name) + " only fetches rows"};
}

FetchOnlyRowSource::FetchOnlyRowSource(std::string source_name)
    : name_(std::move(source_name)) {}

std::expected<std::optional<std::string>, SourceError>
FetchOnlyRowSource::extra_operation_1(std::string_view, std::string_view) {
  return std::unexpected(unsupported_operation(name_));
}

std::expected<void, SourceError> FetchOnlyRowSource::extra_operation_2(
    std::string_view, std::string_view, std::string_view, std::string_view) {
  return std::unexpected(unsupported_operation(name_));
}

std::expected<std::vector<std::string>, SourceError>
FetchOnlyRowSource::extra_operation_3(std::string_view, std::string_view) {
  return std::unexpected(unsupported_operation(name_));
}

std::expected<void, SourceError> FetchOnlyRowSource::extra_operation_4(
    std::string_view, std::string_view, std::string_view, std::string_view) {
  return std::unexpected(unsupported_operation(name_));
}

// Success would carry a text too; std::unexpected marks this result as the failure.
std::expected<std::string, SourceError> FetchOnlyRowSource::extra_operation_5(
    std::string_view, std::string_view) {
  return std::unexpected(unsupported_operation(name_));
}

}  // namespace service::sync::github_ingest
