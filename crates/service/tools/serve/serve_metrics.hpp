// The server's counters, shared by the HTTP side and the sync worker, in
// their Prometheus text form for GET /metrics.
//
// Threads: `render_metrics` reads the counters as any thread may.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/recipient_sync/sync_metrics.hpp"
#include "sync/recipient_sync/sync_options.hpp"

namespace service::tools {

// The HTTP side's answers that are not a delivery's reading: by address,
// and by status.
enum class ServeAddress { Webhook = 0, Admin = 1 };
enum class RefusedRequest {
  Forbidden = 0,   // 403: a Host name the admin address does not answer
  NotFound,        // 404
  WrongMethod,     // 405 (on the webhook's path: also a malformed delivery)
  LengthRequired,  // 411: a body without its length
};
inline constexpr std::size_t REFUSED_REQUEST_KINDS = 4;

// The sync library's counters, which the HTTP side adds its answers to.
struct ServeMetrics : sync::recipient_sync::SyncMetrics {
  std::atomic<std::uint64_t> pings{0};  // 200: GitHub's ping, signed
  std::array<std::array<std::atomic<std::uint64_t>, REFUSED_REQUEST_KINDS>, 2>
      refused_requests{};

  void count(ServeAddress address, RefusedRequest kind) {
    ++refused_requests[static_cast<std::size_t>(address)]
                      [static_cast<std::size_t>(kind)];
  }
};

// The counters in Prometheus's text exposition format, names prefixed with
// "recipient_ingest_"; with `status` of a server beside a shared store, a
// gauge of whether it is the worker, labelled with its name.
[[nodiscard]] std::string render_metrics(
    const ServeMetrics& metrics,
    const sync::recipient_sync::SyncStatus* status = nullptr);

}  // namespace service::tools
