#include "commands/history/history.hpp"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/exit_status.hpp"
#include "files/output_file.hpp"
#include "store/store_access.hpp"
#include "store/store_json.hpp"
#include "sync/github_ingest/text.hpp"
#include "sync/time_form.hpp"

namespace service::tools {
namespace {

namespace ingest = sync::github_ingest;
using recipient_store::Change;
using recipient_store::Version;

nlohmann::ordered_json recipient_json(const ingest::Recipient& r) {
  return {{"source_row_id", r.source_row_id},
          {"discord_username", optional_json(r.discord_username)},
          {"discord_user_id", optional_json(r.discord_user_id)},
          {"avatar_hash", optional_json(r.avatar_hash)},
          {"avatar_gh_sha", optional_json(r.avatar_gh_sha)},
          {"recipient_key", r.recipient_key},
          {"shopify_profile_url", optional_json(r.shopify_profile_url)},
          {"purpose", optional_json(r.purpose)},
          {"purpose_color", optional_json(r.purpose_color)},
          {"vision_rx_od", optional_json(r.vision_rx_od)},
          {"vision_rx_os", optional_json(r.vision_rx_os)},
          {"product_names", r.product_names},
          {"product_shopify_urls", r.product_shopify_urls}};
}

// A value as the text report shows one: quoted and escaped, or (absent).
std::string shown(const std::optional<std::string>& value) {
  return value ? ingest::quote_debug(*value) : "(absent)";
}

std::string dump(const nlohmann::ordered_json& document) {
  // The store holds checked UTF-8; replacing keeps dump() from throwing.
  return document.dump(2, ' ', false,
                       nlohmann::ordered_json::error_handler_t::replace) +
         "\n";
}

std::string changes_text(const std::vector<Change>& changes,
                         const std::map<std::int64_t, std::string>& sources) {
  if (changes.empty()) return "No changes.\n";
  std::string text;
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    text += sync::format_utc_millis(change->at) + "  run " +
            std::to_string(change->run);
    if (const auto source = sources.find(change->run);
        source != sources.end()) {
      text += " (" + ingest::quote_debug(source->second) + ")";
    }
    text += "  " + std::string(change_kind_name(change->kind)) + "  " +
            ingest::quote_debug(change->key);
    if (change->field) {
      text += "  " + *change->field + ": " + shown(change->old_value) + " -> " +
              shown(change->new_value);
    }
    text += '\n';
  }
  return text;
}

nlohmann::ordered_json changes_json(
    const std::vector<Change>& changes,
    const std::map<std::int64_t, std::string>& sources) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    list.push_back(change_json(*change, sources));
  }
  return {{"changes", std::move(list)}};
}

std::string_view state_name(recipient_store::VersionState state) {
  return state == recipient_store::VersionState::Present ? "present"
                                                         : "removed";
}

std::string versions_text(std::string_view key,
                          const std::vector<Version>& versions) {
  if (versions.empty()) {
    return "The store never held " + ingest::quote_debug(key) + ".\n";
  }
  std::string text;
  for (auto version = versions.rbegin(); version != versions.rend();
       ++version) {
    text += "runs " + std::to_string(version->began_run) + "-" +
            (version->ended_run ? std::to_string(*version->ended_run) : "") +
            "  " + std::string(state_name(version->state)) + "\n";
    if (version->record) {
      const nlohmann::ordered_json record = recipient_json(*version->record);
      for (const auto& [name, value] : record.items()) {
        text += "  " + name + ": " + value.dump() + "\n";
      }
    }
  }
  return text;
}

nlohmann::ordered_json versions_json(std::string_view key,
                                     const std::vector<Version>& versions) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto version = versions.rbegin(); version != versions.rend();
       ++version) {
    list.push_back(
        {{"began_run", version->began_run},
         {"ended_run", version->ended_run
                           ? nlohmann::ordered_json(*version->ended_run)
                           : nlohmann::ordered_json(nullptr)},
         {"state", state_name(version->state)},
         {"record", version->record ? recipient_json(*version->record)
                                    : nlohmann::ordered_json(nullptr)}});
  }
  return {{"key", key}, {"versions", std::move(list)}};
}

// Writes `bytes` to --output whole, or says why not.
int write_out(const HistoryOptions& options, std::string_view bytes) {
  auto writer = DocumentWriter::open(options.output, std::nullopt);
  if (!writer) return fail(writer.error());
  writer->write(bytes);
  if (auto finished = writer->finish(); !finished) {
    return fail(finished.error());
  }
  return EXIT_OK;
}

}  // namespace

int show_history(const HistoryOptions& options) {
  auto store = open_store(options.store, false, true);
  if (!store) return fail(store.error());
  bool text = options.report == ReportKind::Text;
  if (options.report == ReportKind::Auto) {
    text = options.output == "-" && ::isatty(STDOUT_FILENO) == 1;
  }
  if (options.key) {
    auto versions = store->versions(*options.key);
    if (!versions) return fail(versions.error().message);
    return write_out(options,
                     text ? versions_text(*options.key, *versions)
                          : dump(versions_json(*options.key, *versions)));
  }
  auto changes =
      options.since
          ? store->changes_since(
                std::chrono::time_point_cast<std::chrono::milliseconds>(
                    *options.since))
          : store->changes_since(std::int64_t{0});
  if (!changes) return fail(changes.error().message);
  auto runs = store->runs();
  if (!runs) return fail(runs.error().message);
  std::map<std::int64_t, std::string> sources;
  for (const recipient_store::RunRecord& run : *runs) {
    sources.emplace(run.id, run.source);
  }
  return write_out(options, text ? changes_text(*changes, sources)
                                 : dump(changes_json(*changes, sources)));
}

}  // namespace service::tools
