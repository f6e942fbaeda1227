#include "sync/github_ingest/row_source.hpp"

#include <ostream>

#include "sync/github_ingest/text.hpp"

namespace service::sync::github_ingest {
namespace {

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

void PrintTo(const SourceError& error, std::ostream* out) { *out << error; }

}  // namespace service::sync::github_ingest
