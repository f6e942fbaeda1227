/*
 * Answers one question about the recipients' store and writes the answer as text or JSON.
 * show_history opens the store, settles the form and the key, then takes one of two paths: a key
 * alone gives that key's versions, anything else gives the changes and edits that a query selects.
 * The store's lists are walked backwards throughout to put the newest first. Output is opened only
 * after the reads have succeeded, so a failed read leaves it untouched.
 */
#include "commands/history/history.hpp"

#include <unistd.h>

#include <algorithm>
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
using recipient_store::DatedVersion;
using recipient_store::Edit;
using recipient_store::Version;

// Both forms of the versions report use this, the text one printing a line for each member. A
// field added here appears in both, in the order written, which ordered_json keeps.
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

nlohmann::ordered_json changes_json(
    const std::vector<Change>& changes,
    const std::map<std::int64_t, std::string>& sources) {
  // Wrapped in an object and not returned as a bare array, because show_history adds "edits"
  // beside it.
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

// "runs 1-2  present  2026-12-01T10:00:00.000Z - 2026-12-02T10:00:00.000Z".
std::string versions_text(std::string_view key,
                          const std::vector<DatedVersion>& versions) {
  // An empty list is an answer and no error: the text says so in a sentence, the JSON form has an
  // empty "versions", and the exit status is EXIT_OK either way.
  if (versions.empty()) {
    return "The store never held " + ingest::quote_debug(key) + ".\n";
  }
  std::string text;
  for (auto dated = versions.rbegin(); dated != versions.rend(); ++dated) {
    const Version& version = dated->version;
    text += "runs " + std::to_string(version.began_run) + "-";
    // A version that has not ended leaves its right side open, in the runs and in the times below:
    // "runs 3-  present  2026-12-01T10:00:00.000Z -".
    if (version.ended_run) text += std::to_string(*version.ended_run);
    text += "  ";
    text += state_name(version.state);
    text += "  ";
    text += sync::format_utc_millis(dated->began_at);
    text += " -";
    if (dated->ended_at) {
      text += ' ';
      text += sync::format_utc_millis(*dated->ended_at);
    }
    text += '\n';
    // A version without a record is shown by its heading line alone.
    if (version.record) {
      const nlohmann::ordered_json record = recipient_json(*version.record);
      for (const auto& [name, value] : record.items()) {
        text += "  " + name + ": " + value.dump() + "\n";
      }
    }
  }
  return text;
}

nlohmann::ordered_json versions_json(
    std::string_view key, const std::vector<DatedVersion>& versions) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto dated = versions.rbegin(); dated != versions.rend(); ++dated) {
    const Version& version = dated->version;
    // The explicit conversions give both branches of each conditional one type, since a number or
    // a string has none in common with nullptr. A version still open has null for "ended_run" and
    // "ended_at".
    list.push_back(
        {{"began_run", version.began_run},
         {"ended_run", version.ended_run
                           ? nlohmann::ordered_json(*version.ended_run)
                           : nlohmann::ordered_json(nullptr)},
         {"state", state_name(version.state)},
         {"record", version.record ? recipient_json(*version.record)
                                   : nlohmann::ordered_json(nullptr)},
         {"began_at", sync::format_utc_millis(dated->began_at)},
         {"ended_at", dated->ended_at
                          ? nlohmann::ordered_json(
                                sync::format_utc_millis(*dated->ended_at))
                          : nlohmann::ordered_json(nullptr)}});
  }
  return {{"key", key}, {"versions", std::move(list)}};
}

// The edits, newest first, as the run document's "field_changes" marks
// them, with when and which run.
nlohmann::ordered_json edits_json(
    const std::vector<Edit>& edits,
    const std::map<std::int64_t, std::string>& sources) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit) {
    // Unlike history_text, this keeps the edits of watched fields.
    list.push_back(edit_json(*edit, sources));
  }
  return list;
}

// "TIME  run N (SOURCE)  KIND  KEY[  FIELD: OLD -> NEW]".
std::string history_line(std::int64_t run, recipient_store::Time at,
                         std::string_view kind, std::string_view key,
                         const std::optional<std::string>& field,
                         const std::optional<std::string>& old_value,
                         const std::optional<std::string>& new_value,
                         const std::map<std::int64_t, std::string>& sources) {
  std::string text =
      sync::format_utc_millis(at) + "  run " + std::to_string(run);
  // A run missing from the map is shown by its number alone, without parentheses.
  if (const auto source = sources.find(run); source != sources.end()) {
    text += " (" + ingest::quote_debug(source->second) + ")";
  }
  text += "  " + std::string(kind) + "  " + ingest::quote_debug(key);
  // Without a field the line ends after the key, and the old and new values are not shown.
  if (field) {
    // A list is kept as its JSON array, which shows itself.
    const bool list =
        *field == "product_names" || *field == "product_shopify_urls";
    // Quoting a list's JSON again would escape its own quotes. A list that is absent still goes
    // through shown() and reads "(absent)".
    const auto show = [&](const std::optional<std::string>& value) {
      return list && value ? *value : shown(value);
    };
    text += "  " + *field + ": " + show(old_value) + " -> " + show(new_value);
  }
  return text + '\n';
}

// The changes and the edits of unwatched fields (kind "edited"; a watched
// field's edit is its change's own line) newest run first, a run's changes
// before its edits; at most `limit` lines.
std::string history_text(const std::vector<Change>& changes,
                         const std::vector<Edit>& edits,
                         const std::map<std::int64_t, std::string>& sources,
                         std::optional<std::size_t> limit) {
  // Merges two lists from their newest ends, which works only while each is in ascending order of
  // run. With changes of runs 3 and 5 and unwatched edits of runs 4 and 5, the lines are change 5,
  // edit 5, edit 4, change 3.
  std::string text;
  std::size_t lines = 0;
  auto change = changes.rbegin();
  auto edit = edits.rbegin();
  // Keeps the rule the loop relies on: `edit` is at the end or on an unwatched edit whenever the
  // condition is tested. It therefore runs once before the loop and again after each step;
  // otherwise a watched field's edit would be printed beside its change.
  const auto skip_watched = [&] {
    while (edit != edits.rend() && edit->watched) ++edit;
  };
  skip_watched();
  // The limit is applied again although the query carries it, because two lists that each respect
  // it can exceed it once merged.
  while ((change != changes.rend() || edit != edits.rend()) &&
         (!limit || lines < *limit)) {
    // The >= puts a run's changes before its edits; with > the edits would come first. The test
    // for the end of the edits has to stand first, as edit->run may not be read there.
    if (edit == edits.rend() ||
        (change != changes.rend() && change->run >= edit->run)) {
      text += history_line(
          change->run, change->at, change_kind_name(change->kind), change->key,
          change->field, change->old_value, change->new_value, sources);
      ++change;
    } else {
      text +=
          history_line(edit->run, edit->at, "edited", edit->key, edit->field,
                       edit->old_value, edit->new_value, sources);
      ++edit;
      skip_watched();
    }
    ++lines;
  }
  return text.empty() ? "No changes.\n" : text;
}

// Writes `bytes` to --output whole, or says why not.
int write_out(const HistoryOptions& options, std::string_view bytes) {
  auto writer = DocumentWriter::open(options.output, std::nullopt);
  if (!writer) return fail(writer.error());
  writer->write(bytes);
  // The outcome of the writing is taken from finish(), so EXIT_OK may only be returned after it
  // has succeeded.
  if (auto finished = writer->finish(); !finished) {
    return fail(finished.error());
  }
  return EXIT_OK;
}

}  // namespace

int show_history(const HistoryOptions& options) {
  auto store = open_store(options.store, options.store_schema, false, true);
  if (!store) return fail(store.error());
  // Text needs either --report text or auto with standard output both chosen and a terminal. With
  // auto, a report sent to a file is JSON even when the command is run from a terminal. Any other
  // kind gives JSON.
  bool text = options.report == ReportKind::Text;
  if (options.report == ReportKind::Auto) {
    text = options.output == "-" && ::isatty(STDOUT_FILENO) == 1;
  }
  std::optional<std::string> key;
  if (options.key) {
    // From here on the key that resolve_key found is used, not the one typed, since the two may
    // differ in case.
    auto found = resolve_key(*store, *options.key);
    if (!found) return fail(found.error());
    key = std::move(*found);
  }
  // Tests whether each option was given, not its value: --since-run 0 excludes nothing but still
  // turns a key's report from versions into changes and edits.
  const bool narrowed =
      options.field || options.since || options.since_run || options.limit;
  if (key && !narrowed) {
    auto versions = store->dated_versions(*key);
    if (!versions) return fail(versions.error().message);
    return write_out(options, text ? versions_text(*key, *versions)
                                   : dump(versions_json(*key, *versions)));
  }
  // The query's bound excludes its own run while --since-run includes it, hence the minus one: 5
  // becomes after_run 4, so run 5 is listed. The maximum keeps 0 from becoming -1.
  recipient_store::HistoryQuery query{
      .key = key,
      .field = options.field,
      .after_run = options.since_run
                       ? std::max<std::int64_t>(0, *options.since_run - 1)
                       : 0,
      .limit = options.limit};
  if (options.since) {
    query.since =
        std::chrono::time_point_cast<std::chrono::milliseconds>(*options.since);
  }
  auto changes = store->changes(query);
  if (!changes) return fail(changes.error().message);
  auto edits = store->edits(query);
  if (!edits) return fail(edits.error().message);
  auto runs = store->runs();
  if (!runs) return fail(runs.error().message);
  // Built from all the runs the store returns, not narrowed by the query, so that a listed change
  // of any age can be given its run's source.
  std::map<std::int64_t, std::string> sources;
  for (const recipient_store::RunRecord& run : *runs) {
    sources.emplace(run.id, run.source);
  }
  if (text) {
    return write_out(options,
                     history_text(*changes, *edits, sources, options.limit));
  }
  // Here the two lists stay apart, and the limit is left to the query, which applies it to each.
  nlohmann::ordered_json document = changes_json(*changes, sources);
  document["edits"] = edits_json(*edits, sources);
  return write_out(options, dump(document));
}

}  // namespace service::tools
