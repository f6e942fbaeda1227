// A file replaced whole: what is written goes to a temporary file in the
// target's folder, which flush() puts on disk and replace() renames over the
// target, so that the target is always either the old file or the new one.
//
// The temporary file has no name (O_TMPFILE) until flush() links it, just
// before the rename, so a run killed earlier leaves nothing behind. Where the
// file system cannot do that, it is named "TARGET.tmp-PID-XXXXXX" from the
// start; such files of runs that are no longer alive can be removed on the
// next run.
//
// One object serves one thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace service::tools {

// Which step failed, with the errno that says why.
enum class ReplaceStep {
  Create,      // the temporary file could not be made or given its mode
  NotRegular,  // the target exists and is no regular file
  Database,    // the target is a SQLite file (see sqlite_file_kind)
  Write,       // flushing or closing the temporary file failed
  Replace,     // linking or renaming it over the target failed
};
struct ReplaceError {
  ReplaceStep step{};
  int error{0};
};

// What SQLite file `path` leads to, by how it begins: "a SQLite database"
// (SQLite's header), "a SQLite WAL", "a SQLite rollback journal" or "SQLite's
// shared memory"; nullopt for any other file, and for one that is no regular
// file or cannot be read. A database's WAL outlives a run that did not
// checkpoint it, and replacing it loses what it holds.
[[nodiscard]] std::optional<std::string_view> sqlite_file_kind(
    std::string_view path);

class ReplacedFile {
 public:
  // Starts replacing `target` (a path with no links left to follow). The new
  // file keeps the old one's mode, and its owner and group where this
  // process may set them; a new file gets `new_mode` (less the umask). A
  // target that is a SQLite file is refused: a store, or another program's
  // database, is never lost to a document. With
  // `remove_stale`, named temporary files of dead runs beside `target` go
  // first: only for a target whose writers hold a lock, since a run in
  // another PID namespace looks dead from here.
  [[nodiscard]] static std::expected<ReplacedFile, ReplaceError> create(
      std::string_view target, mode_t new_mode, bool remove_stale);

  ReplacedFile(ReplacedFile&& other) noexcept;
  ReplacedFile& operator=(ReplacedFile&&) = delete;
  // Without a successful replace(), discards the temporary file.
  ~ReplacedFile();

  // Where to write the new content.
  [[nodiscard]] int fd() const { return fd_; }

  // Flushes the new file to disk and gives it its temporary name, leaving
  // the target untouched; fd() is closed after it. Called once.
  [[nodiscard]] std::expected<void, ReplaceError> flush();
  // Renames the file over the target, once flush() succeeded: the one step
  // that changes the target.
  [[nodiscard]] std::expected<void, ReplaceError> replace();

 private:
  ReplacedFile() = default;

  std::string target_;
  std::string temporary_;  // its name, while it has one
  int fd_ = -1;
};

}  // namespace service::tools
