// The server's counters, shared by the HTTP side and the sync worker, in
// their Prometheus text form for GET /metrics.
//
// Threads: `render_metrics` reads the counters as any thread may.
#pragma once

#include <cstdint>
#include <string>

#include "sync/recipient_sync/sync_metrics.hpp"

namespace service::tools {

// The sync library's counters, which the HTTP side adds its answers to.
using ServeMetrics = sync::recipient_sync::SyncMetrics;

// The counters in Prometheus's text exposition format, names prefixed with
// "recipient_ingest_"; `now_ms` gives the seconds since the last
// reconciliation.
[[nodiscard]] std::string render_metrics(const ServeMetrics& metrics,
                                         std::int64_t now_ms);

}  // namespace service::tools
