#include "file_checks.hpp"

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "file_paths.hpp"

namespace service::tools {
namespace {

std::string usage(std::string_view what) {
  return "recipient-ingest: " + std::string(what);
}

// Whether `output` and `other` name one file, however they are spelled.
bool same_file(std::string_view output, std::string_view other) {
  const auto left = identity_of(output);
  return left && left == identity_of(other);
}

}  // namespace

std::expected<void, std::string> check_files(const Options& options,
                                             const ClosedStreams& closed) {
  // /dev/null stands in for a closed standard input; reading it as the rows
  // or the previous snapshot would report every recipient removed.
  if (closed.input && (options.rows == "-" || options.previous == "-")) {
    return std::unexpected(
        usage("standard input is closed; nothing to read for -"));
  }
  if (options.output != "-") {
    const std::pair<std::string_view, std::optional<std::string>> others[] = {
        {"--write-snapshot", options.snapshot},
        {"ROWS", options.rows == "-"
                     ? std::nullopt
                     : std::optional<std::string>(options.rows)},
        {"--previous",
         options.previous == "-" ? std::nullopt : options.previous},
    };
    for (const auto& [what, path] : others) {
      if (path && same_file(options.output, *path)) {
        return std::unexpected(usage("--output " + options.output +
                                     " names the same file as " +
                                     std::string(what) + " " + *path));
      }
    }
  }
  if (options.snapshot) {
    struct stat status {};
    if (::stat(options.snapshot->c_str(), &status) == 0 &&
        !S_ISREG(status.st_mode)) {
      return std::unexpected(*options.snapshot +
                             ": not a regular file; a snapshot must be one");
    }
  }
  return {};
}

}  // namespace service::tools
