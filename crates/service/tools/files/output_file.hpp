// Where the tool's document goes: the output (a file, or standard output)
// and, when asked, the snapshot. A regular file (or one that does not exist
// yet) is replaced whole (see replaced_file.hpp), so that it is always
// either the old file or the new one; a FIFO, a terminal or a path under
// /dev or /proc is written in place, as a person means it (/dev/stdout and
// /dev/fd/N are the descriptor itself). A path that is a
// symbolic link is written through: the file it leads to is replaced.
//
// One writer serves one thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "files/file_paths.hpp"
#include "files/replaced_file.hpp"

namespace service::tools {

class DocumentWriter {
 public:
  // Opens `output` ("-" is standard output) and `snapshot`. A new output or
  // snapshot is created 0600: it holds personal data. Fails with "PATH: what
  // is wrong" (a SQLite database is never replaced), and then has changed
  // nothing.
  [[nodiscard]] static std::expected<DocumentWriter, std::string> open(
      std::string_view output, const std::optional<SnapshotPath>& snapshot);

  DocumentWriter(DocumentWriter&& other) noexcept;
  DocumentWriter& operator=(DocumentWriter&&) = delete;
  // Without a successful replace(), discards the temporary files.
  ~DocumentWriter();

  // Appends `bytes` to every destination, or to the output or the snapshot
  // alone (a text report goes to the output, its document to the snapshot);
  // after a failure, does nothing.
  void write(std::string_view bytes);
  void write_output(std::string_view bytes);
  void write_snapshot(std::string_view bytes);
  [[nodiscard]] bool has_snapshot() const { return snapshot_.has_value(); }

  // Flushes the output and the snapshot to disk beside their paths (an
  // output written in place is closed), replacing neither. Fails with the
  // first error of any write; then every file replaced whole is as it was.
  [[nodiscard]] std::expected<void, std::string> flush();
  // Once flush() succeeded: renames the snapshot over its path, then the
  // output. The state moves first, so a report replaced is always that of a
  // state kept; a failed rename of the output leaves it as it was, and the
  // snapshot replaced (which the message then says).
  [[nodiscard]] std::expected<void, std::string> replace();
  // flush(), then replace(), for a document that no state waits on.
  [[nodiscard]] std::expected<void, std::string> finish();

 private:
  DocumentWriter() = default;
  void fail(std::string_view path, std::string_view what, int error);
  [[nodiscard]] int output_fd() const {
    return output_file_ ? output_file_->fd() : output_fd_;
  }

  std::string output_path_;
  std::optional<ReplacedFile> output_file_;  // a regular output file
  int output_fd_ = -1;                       // or one written in place
  bool owns_output_fd_ = false;              // opened here, closed here
  std::string snapshot_path_;
  std::optional<ReplacedFile> snapshot_;
  std::string error_;
};

}  // namespace service::tools
