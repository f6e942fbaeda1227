// A Store's core: it owns its connection; the names of its errors and
// change kinds.
#include "sync/recipient_store/store.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "sync/recipient_store/connection.hpp"

namespace service::sync::recipient_store {

Store::Store(std::unique_ptr<detail::StoreConnection> connection)
    : connection_(std::move(connection)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

const std::string& Store::path() const { return connection_->path; }

void Store::fence_writes(std::int64_t generation) {
  connection_->write_fence = generation;
}

std::expected<StoreState, StoreError> Store::read_state() {
  detail::StoreConnection& c = *connection_;
  if (c.in_transaction()) {
    return std::unexpected(c.error(StoreErrorKind::InvalidArgument,
                                   "read while a write session is open"));
  }
  return c.read_state();
}

std::string_view kind_name(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::NotFound:
      return "NotFound";
    case StoreErrorKind::NotADatabase:
      return "NotADatabase";
    case StoreErrorKind::ForeignDatabase:
      return "ForeignDatabase";
    case StoreErrorKind::NewerSchema:
      return "NewerSchema";
    case StoreErrorKind::ReadOnly:
      return "ReadOnly";
    case StoreErrorKind::Busy:
      return "Busy";
    case StoreErrorKind::Full:
      return "Full";
    case StoreErrorKind::Corrupt:
      return "Corrupt";
    case StoreErrorKind::Stale:
      return "Stale";
    case StoreErrorKind::Fenced:
      return "Fenced";
    case StoreErrorKind::InvalidArgument:
      return "InvalidArgument";
    case StoreErrorKind::Io:
      return "Io";
  }
  return "Io";
}

std::ostream& operator<<(std::ostream& out, const StoreError& error) {
  return out << kind_name(error.kind) << ": " << error.message;
}

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::New:
      return "new";
    case ChangeKind::Changed:
      return "changed";
    case ChangeKind::Removed:
      return "removed";
    case ChangeKind::Restored:
      return "restored";
  }
  return "new";
}

}  // namespace service::sync::recipient_store
