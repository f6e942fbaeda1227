#include "main/file_checks.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "files/file_paths.hpp"
#include "files/input_text.hpp"
#include "files/replaced_file.hpp"
#include "sync/recipient_store/store_address.hpp"
#include "sync/recipient_sync/sync_worker.hpp"

namespace service::tools {
namespace {

std::string usage(std::string_view what) {
  return "recipient-ingest: " + std::string(what);
}

// A file the command line names, with the option that names it.
struct Named {
  std::string_view option;
  std::optional<std::string> path;  // none for standard input or output
  bool database{false};             // a SQLite file, which has files beside it
};

// The files SQLite keeps beside a database while it writes it.
constexpr std::string_view SQLITE_SUFFIXES[] = {"-wal", "-shm", "-journal"};

// One file of a Named: the file itself (suffix "") or one beside it.
struct Part {
  std::string_view suffix;
  std::optional<FileIdentity> identity;
};

// The files that `named` stands for. SQLite puts its files beside the file
// that the database's links lead to.
std::vector<Part> parts_of(const Named& named) {
  std::vector<Part> parts{{"", identity_of(*named.path)}};
  if (!named.database) return parts;
  const auto target = follow_links(*named.path);
  const std::string base = target ? target->path : *named.path;
  for (const std::string_view suffix : SQLITE_SUFFIXES) {
    parts.push_back({suffix, identity_of(base + std::string(suffix))});
  }
  return parts;
}

std::string described(const Named& named, std::string_view suffix) {
  const std::string name =
      std::string(named.option) + " " + display_name(*named.path);
  if (suffix.empty()) return name;
  return "the " + std::string(suffix) + " file of " + name;
}

// The message when `written` is, or shares a file with, `other`.
std::optional<std::string> overlap(const Named& written, const Named& other) {
  if (!written.path || !other.path) return std::nullopt;
  const std::vector<Part> others = parts_of(other);
  for (const Part& mine : parts_of(written)) {
    if (!mine.identity) continue;
    for (const Part& theirs : others) {
      if (mine.identity != theirs.identity) continue;
      // The file named as it is given comes first.
      const bool swap = !mine.suffix.empty() && theirs.suffix.empty();
      const std::string left = swap ? described(other, theirs.suffix)
                                    : described(written, mine.suffix);
      const std::string right = swap ? described(written, mine.suffix)
                                     : described(other, theirs.suffix);
      return usage(left + " names the same file as " + right);
    }
  }
  return std::nullopt;
}

using Pair = std::pair<const Named&, const Named&>;

// The first pair that overlaps, or the first document that would replace
// a SQLite database; checked here as well as where the file is replaced, so
// that the run stops before it takes a lock or reads anything.
std::expected<void, std::string> check_pairs(
    std::span<const Pair> pairs, std::span<const Named* const> documents) {
  for (const auto& [written, other] : pairs) {
    if (auto message = overlap(written, other)) {
      return std::unexpected(std::move(*message));
    }
  }
  for (const Named* document : documents) {
    if (!document->path) continue;
    if (const auto kind = sqlite_file_kind(*document->path)) {
      return std::unexpected(usage(
          std::string(document->option) + " " + display_name(*document->path) +
          " is " + std::string(*kind) + ", which the tool never writes over"));
    }
  }
  return {};
}

// A password on the command line is in `ps` for every user of the machine:
// refused, with the ways libpq reads one instead.
std::expected<void, std::string> check_no_password(
    const std::optional<std::string>& address) {
  if (!address || !sync::recipient_store::is_postgres_address(*address)) {
    return {};
  }
  if (!sync::recipient_store::parse_store_address(*address).has_password) {
    return {};
  }
  return std::unexpected(usage(
      sync::recipient_store::parse_store_address(*address).shown +
      ": the address holds a password, which every user sees in ps; give it "
      "in a password file (PGPASSFILE, or passfile= in the address) or in "
      "PGPASSWORD"));
}

// The store's file; none for a PostgreSQL address, which names no file.
std::optional<std::string> store_file(const std::optional<std::string>& path) {
  if (!path || sync::recipient_store::is_postgres_address(*path)) {
    return std::nullopt;
  }
  return path;
}

// A path, or none for standard input or output (and for no ROWS, with
// --github).
std::optional<std::string> file_option(const std::string& path) {
  return path == "-" || path.empty() ? std::nullopt : std::optional(path);
}

// A command that reads the store and writes one document from it.
std::expected<void, std::string> check_store_output(
    const std::string& store_path, const std::string& output_path) {
  if (auto checked = check_no_password(store_path); !checked) return checked;
  const Named store{"--store", store_file(store_path), true};
  const Named output{"--output", file_option(output_path)};
  const Pair pairs[] = {{output, store}};
  const Named* const documents[] = {&output};
  return check_pairs(pairs, documents);
}

}  // namespace

std::expected<void, std::string> check_files(const RunOptions& options,
                                             const ClosedStreams& closed) {
  // /dev/null stands in for a closed standard input; reading it as the rows
  // or the previous snapshot would report every recipient removed.
  if (closed.input && (options.rows == "-" || options.previous == "-")) {
    return std::unexpected(
        usage("standard input is closed; nothing to read for -"));
  }
  // A file the run writes must be none that it reads, nor the other file it
  // writes: it would be cut short before the run knows it can succeed, or
  // an export would be replaced by a document that is no export.
  const Named rows{"ROWS", file_option(options.rows)};
  const Named previous{"--previous", options.previous
                                         ? file_option(*options.previous)
                                         : std::nullopt};
  const Named output{"--output", file_option(options.output)};
  const Named snapshot{"--write-snapshot", options.snapshot};
  const Named store{"--store", store_file(options.store), true};
  if (auto checked = check_no_password(options.store); !checked) {
    return checked;
  }
  // A previous export is rows too; a previous snapshot is what the snapshot
  // replaces, the normal run.
  const Named previous_export{"--previous", options.previous_format.empty()
                                                ? std::nullopt
                                                : previous.path};
  const Pair pairs[] = {{output, snapshot},
                        {output, rows},
                        {output, previous},
                        {snapshot, rows},
                        {snapshot, previous_export},
                        {output, store},
                        {store, rows}};
  const Named* const documents[] = {&output, &snapshot};
  return check_pairs(pairs, documents);
}

std::expected<void, std::string> check_files(const HistoryOptions& options) {
  return check_store_output(options.store, options.output);
}

std::expected<void, std::string> check_files(
    const StoreImportOptions& options) {
  if (auto checked = check_no_password(options.store); !checked) {
    return checked;
  }
  const Named store{"--store", store_file(options.store), true};
  const Named snapshot{"SNAPSHOT", options.snapshot};
  const Pair pairs[] = {{store, snapshot}};
  return check_pairs(pairs, {});
}

std::expected<void, std::string> check_files(
    const StoreExportOptions& options) {
  return check_store_output(options.store, options.output);
}

std::expected<void, std::string> check_files(
    const StoreBackupOptions& options) {
  if (auto checked = check_no_password(options.store); !checked) {
    return checked;
  }
  const Named store{"--store", store_file(options.store), true};
  const Named target{"TARGET", file_option(options.target), true};
  const Pair pairs[] = {{target, store}};
  return check_pairs(pairs, {});
}

std::expected<void, std::string> check_files(
    const StoreForgetOptions& options) {
  return check_no_password(options.store);
}

std::expected<void, std::string> check_files(const StoreCopyOptions& options) {
  for (const std::string* address : {&options.from, &options.store}) {
    if (auto checked = check_no_password(*address); !checked) return checked;
  }
  const Named to{"--store", store_file(options.store), true};
  const Named from{"--from", store_file(options.from), true};
  const Pair pairs[] = {{to, from}};
  return check_pairs(pairs, {});
}

std::expected<void, std::string> check_files(const ServeOptions& options) {
  // Beside a PostgreSQL store the journal is in its database by default;
  // neither is then a file to weigh against the others.
  const std::string journal_address = sync::recipient_sync::journal_path(
      {.store = options.store, .journal = options.journal});
  for (const std::string* address : {&options.store, &journal_address}) {
    if (auto checked = check_no_password(*address); !checked) return checked;
  }
  const Named store{"--store", store_file(options.store), true};
  const Named journal{"--journal", store_file(journal_address), true};
  const Named secret{"--webhook-secret-file", options.webhook_secret_file};
  const Named token{"--token-file", options.token_file};
  const Pair pairs[] = {{journal, store},
                        {store, secret},
                        {store, token},
                        {journal, secret},
                        {journal, token}};
  return check_pairs(pairs, {});
}

}  // namespace service::tools
