#include "commands/run/file_checks.hpp"

#include <optional>
#include <string_view>

#include "files/file_paths.hpp"
#include "files/input_text.hpp"

namespace service::tools {
namespace {

std::string usage(std::string_view what) {
  return "recipient-ingest: " + std::string(what);
}

// A file the command line names, with the option that names it.
struct Named {
  std::string_view option;
  std::optional<std::string> path;  // none for standard input or output
};

// Whether `left` and `right` name one file, however they are spelled.
bool same_file(std::string_view left, std::string_view right) {
  const auto identity = identity_of(left);
  return identity && identity == identity_of(right);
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
  const Named rows{
      "ROWS", options.rows == "-" ? std::nullopt : std::optional(options.rows)};
  const Named previous{
      "--previous", options.previous == "-" ? std::nullopt : options.previous};
  const Named output{"--output", options.output == "-"
                                     ? std::nullopt
                                     : std::optional(options.output)};
  const Named snapshot{"--write-snapshot", options.snapshot};
  const Named store{"--store", options.store};
  // A previous export is rows too; a previous snapshot is what the snapshot
  // replaces, the normal run.
  const Named previous_export{"--previous", options.previous_format.empty()
                                                ? std::nullopt
                                                : previous.path};
  const std::pair<const Named&, const Named&> pairs[] = {
      {output, snapshot},
      {output, rows},
      {output, previous},
      {snapshot, rows},
      {snapshot, previous_export},
      {output, store},
      {store, rows}};
  for (const auto& [written, other] : pairs) {
    if (written.path && other.path && same_file(*written.path, *other.path)) {
      return std::unexpected(
          usage(std::string(written.option) + " " +
                display_name(*written.path) + " names the same file as " +
                std::string(other.option) + " " + display_name(*other.path)));
    }
  }
  return {};
}

}  // namespace service::tools
