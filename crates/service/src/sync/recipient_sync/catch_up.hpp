// The catch-up document: every change after a run a consumer was last
// handed, as one run's document, so that a consumer that missed runs (a
// stop dropped their documents, or none was asked for) misses nothing.
//
// Threads: as the Store it is handed, on that Store's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sync/recipient_store.hpp"

namespace service::sync::recipient_sync {

// The store's meta name of the last run whose document a consumer took.
inline constexpr std::string_view HANDED_RUN_META = "on_change_run";

struct CatchUp {
  std::int64_t last_run{0};  // the store's last run, which it reaches
  std::string document{};
};

// The document of run `after`'s state against the store's current one, as
// a run's (current recipients; changes and field changes against the state
// run `after` left), with `"catch_up": true` as its last member; none when
// no run came after `after`. The store's error when a read failed.
[[nodiscard]] std::expected<std::optional<CatchUp>,
                            sync::recipient_store::StoreError>
catch_up_document(sync::recipient_store::Store& db, std::int64_t after);

}  // namespace service::sync::recipient_sync
