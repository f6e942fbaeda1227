/*
 * Renders the server's counters as the text a Prometheus scrape reads. A metric is described first
 * and its samples follow, all appended to one string, so the order of the calls is the order of
 * the page. The counters are atomics loaded one at a time while other threads go on counting, so
 * the page is no snapshot: related numbers may differ by what happened between their loads. Some
 * gauges are left out while there is no value to tell.
 */
#include "serve/serve_metrics.hpp"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace service::tools {
namespace {

// One metric's HELP and TYPE lines, as Prometheus's text format 0.0.4 has
// them, before its samples.
void describe(std::string& out, std::string_view name, std::string_view type,
              std::string_view help) {
  out.append("# HELP recipient_ingest_").append(name).append(" ");
  out.append(help).append("\n# TYPE recipient_ingest_").append(name);
  out.append(" ").append(type).append("\n");
}

template <typename Number>
void sample(std::string& out, std::string_view name, std::string_view labels,
            Number value) {
  // `labels` comes with its braces, or empty for a metric without labels: queue_depth at 3 becomes
  // "recipient_ingest_queue_depth 3".
  out.append("recipient_ingest_").append(name).append(labels).append(" ");
  out.append(std::to_string(value)).append("\n");
}

// One sample a value of the metric's one label, in the order given.
void samples(
    std::string& out, std::string_view name, std::string_view label,
    std::initializer_list<std::pair<std::string_view, std::uint64_t>> values) {
  // The label's value goes in unescaped, so callers must pass plain words, as the literals below
  // are; a quote or a backslash would break the line.
  for (const auto& [value, count] : values) {
    std::string labels = "{";
    labels.append(label).append("=\"").append(value).append("\"}");
    sample(out, name, labels, count);
  }
}

}  // namespace

// Counters are written even at 0; only github_points_left, worker and
// last_reconciliation_timestamp_seconds hang on a condition. `turn` may be null, which leaves out
// the worker gauge.
std::string render_metrics(const ServeMetrics& m,
                           const sync::recipient_sync::SyncStatus* turn) {
  std::string out;
  out.reserve(4096);
  describe(out, "deliveries_total", "counter",
           "Webhook deliveries answered, by result.");
  samples(out, "deliveries_total", "result",
          {{"accepted", m.deliveries_accepted.load()},
           {"duplicate", m.deliveries_duplicate.load()},
           {"ignored", m.ignored.load()},
           {"failed", m.failed.load()},
           {"ping", m.pings.load()}});
  describe(out, "deliveries_refused_total", "counter",
           "Webhook deliveries refused, by reason.");
  samples(out, "deliveries_refused_total", "reason",
          {{"signature", m.refused_signature.load()},
           {"too_large", m.refused_too_large.load()},
           {"malformed", m.refused_malformed.load()}});
  describe(out, "requests_refused_total", "counter",
           "Requests answered without a delivery's reading, by address and "
           "status.");
  // The enum values index refused_requests, so both addresses and all four kinds get a sample. A
  // kind added to RefusedRequest needs a pair here too, or it is counted and never shown.
  for (const auto& [address, name] :
       {std::pair{ServeAddress::Webhook, "webhook"},
        std::pair{ServeAddress::Admin, "admin"}}) {
    for (const auto& [kind, status] :
         {std::pair{RefusedRequest::Forbidden, "403"},
          std::pair{RefusedRequest::NotFound, "404"},
          std::pair{RefusedRequest::WrongMethod, "405"},
          std::pair{RefusedRequest::LengthRequired, "411"}}) {
      sample(
          out, "requests_refused_total",
          std::string("{address=\"") + name + "\",status=\"" + status + "\"}",
          m.refused_requests[static_cast<std::size_t>(address)]
                            [static_cast<std::size_t>(kind)]
                                .load());
    }
  }
  describe(out, "items_read_total", "counter",
           "Project items read from GitHub, by id and in whole reads of the "
           "board.");
  sample(out, "items_read_total", "", m.items_read.load());
  describe(out, "github_points_spent_total", "counter",
           "GitHub rate-limit points spent, as the runs record them.");
  sample(out, "github_points_spent_total", "", m.github_points_spent.load());
  // A negative count stands for no figure yet and drops the gauge; 0 is a real figure, all points
  // spent, and is shown.
  if (const std::int64_t left = m.github_points_left.load(); left >= 0) {
    describe(out, "github_points_left", "gauge",
             "GitHub rate-limit points left, as GitHub last said.");
    sample(out, "github_points_left", "", left);
  }
  describe(out, "queue_depth", "gauge",
           "Items whose deliveries are recorded and not yet applied.");
  sample(out, "queue_depth", "", m.queue_depth.load());
  describe(out, "runs_total", "counter",
           "Runs applied to the store, by scope.");
  samples(out, "runs_total", "scope",
          {{"partial", m.runs_partial.load()}, {"whole", m.runs_whole.load()}});
  describe(out, "runs_failed_total", "counter",
           "Runs that failed and applied nothing.");
  sample(out, "runs_failed_total", "", m.runs_failed.load());
  if (turn != nullptr && turn->shared) {
    describe(out, "worker", "gauge",
             "1 while this server is the worker of the store it shares with "
             "others, 0 while it records deliveries only.");
    std::string labels = "{instance=\"";
    for (const char c : turn->instance) {
      // The label's value as Prometheus reads it: \ and " escaped.
      if (c == '\\' || c == '"') labels += '\\';
      // A raw line break would end the sample in the middle of its label, so it becomes a space.
      labels += c == '\n' ? ' ' : c;
    }
    labels += "\"}";
    sample(out, "worker", labels, turn->working ? 1 : 0);
  }
  // Absent until a reconciliation succeeded: a made-up time would mislead
  // an alert.
  if (const std::int64_t last = m.last_reconciliation_ms.load(); last > 0) {
    describe(out, "last_reconciliation_timestamp_seconds", "gauge",
             "Unix time of the last successful whole read of the board.");
    // Milliseconds become seconds with three decimals: 1700000000123 gives "1700000000.123".
    // Formatted here because sample() would go through std::to_string, which writes six decimals
    // for a double. The largest 64-bit count needs 20 characters, so 32 bytes suffice.
    char text[32];
    std::snprintf(text, sizeof text, "%.3f",
                  static_cast<double>(last) / 1000.0);
    out.append("recipient_ingest_last_reconciliation_timestamp_seconds ")
        .append(text)
        .append("\n");
  }
  return out;
}

}  // namespace service::tools
