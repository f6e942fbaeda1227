#include "files/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "files/file_paths.hpp"
#include "files/input_text.hpp"

namespace service::tools {
namespace {

// Both hold personal data (Discord ids, prescriptions): a new one is the
// owner's alone, whatever the umask.
constexpr mode_t SNAPSHOT_MODE = 0600;
constexpr mode_t OUTPUT_MODE = 0600;

// Writes all of `bytes` to `fd`; the errno of the failing write otherwise.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may accept only part of the bytes: if 4 of 10 are taken, the loop goes round with
    // the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Whether the output at `target` is replaced whole rather than written in
// place: a regular file, or none yet, outside /dev and /proc.
bool replaced_whole(const LinkTarget& target) {
  if (target.system) return false;
  struct stat status {};
  // Failures other than ENOENT, such as EACCES, choose the in-place route, where open() then tries
  // the path itself and reports its own errno.
  if (::stat(target.path.c_str(), &status) != 0) return errno == ENOENT;
  return S_ISREG(status.st_mode);
}

// The descriptor that `path` names as the system's own link to it
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N), or -1. Writing to it directly
// keeps what the shell set up, such as appending (">>"), which opening the
// link anew would lose.
int named_descriptor(std::string_view path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
    if (!path.starts_with(folder)) continue;
    path.remove_prefix(folder.size());
    int fd = -1;
    const auto [end, error] =
        std::from_chars(path.data(), path.data() + path.size(), fd);
    // The whole rest must be a number: "/dev/fd/3x" stops at the x and "/dev/fd/" has no digits,
    // so both give -1.
    if (error != std::errc() || end != path.data() + path.size()) return -1;
    // F_GETFD changes nothing and fails on a descriptor that is not open, so a closed number also
    // gives -1.
    return ::fcntl(fd, F_GETFD) == -1 ? -1 : fd;
  }
  return -1;
}

std::string describe(std::string_view path, const ReplaceError& error,
                     std::string_view written) {
  switch (error.step) {
    case ReplaceStep::Create:
      return failure_message(path, "cannot create a temporary file beside it",
                             error.error);
    case ReplaceStep::NotRegular:
      return display_name(path) + ": not a regular file; a " +
             std::string(written) + " must be one";
    case ReplaceStep::Database:
      return display_name(path) + ": " +
             std::string(sqlite_file_kind(path).value_or("a SQLite file")) +
             ", which the tool never writes over";
    case ReplaceStep::Write:
      return failure_message(path, "cannot write the " + std::string(written),
                             error.error);
    case ReplaceStep::Replace:
      return failure_message(path, "cannot replace the " + std::string(written),
                             error.error);
  }
  return display_name(path);
}

}  // namespace

std::expected<DocumentWriter, std::string> DocumentWriter::open(
    std::string_view output, const std::optional<SnapshotPath>& snapshot) {
  DocumentWriter writer;
  if (snapshot) {
    writer.snapshot_path_ = snapshot->named;
    auto file = ReplacedFile::create(snapshot->target, SNAPSHOT_MODE, true);
    if (!file) {
      return std::unexpected(
          describe(snapshot->named, file.error(), "snapshot"));
    }
    writer.snapshot_.emplace(std::move(*file));
  }
  writer.output_path_ = output == "-" ? "<stdout>" : std::string(output);
  if (output == "-") {
    writer.output_fd_ = STDOUT_FILENO;
    return writer;
  }
  // Whatever the path's form: one under /proc or /dev/fd can still lead to
  // a regular file, which writing in place would empty or append to.
  if (sqlite_file_kind(output)) {
    return std::unexpected(
        describe(output, {ReplaceStep::Database, EEXIST}, "output"));
  }
  if (const int fd = named_descriptor(output); fd >= 0) {
    writer.output_fd_ = fd;
    return writer;
  }
  auto target = follow_links(output);
  if (!target) return std::unexpected(target.error());
  if (replaced_whole(*target)) {
    auto file = ReplacedFile::create(target->path, OUTPUT_MODE, false);
    if (!file) return std::unexpected(describe(output, file.error(), "output"));
    writer.output_file_.emplace(std::move(*file));
  } else {
    writer.output_fd_ =
        ::open(writer.output_path_.c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, OUTPUT_MODE);
    if (writer.output_fd_ < 0) {
      return std::unexpected(failure_message(output, "cannot open", errno));
    }
    writer.owns_output_fd_ = true;
  }
  return writer;
}

// A moved-from optional still holds a value, so the exchanges empty it explicitly; clearing the
// ownership flag keeps the source's destructor from closing the descriptor now used here.
DocumentWriter::DocumentWriter(DocumentWriter&& other) noexcept
    : output_path_(std::move(other.output_path_)),
      output_file_(std::exchange(other.output_file_, std::nullopt)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      owns_output_fd_(std::exchange(other.owns_output_fd_, false)),
      snapshot_path_(std::move(other.snapshot_path_)),
      snapshot_(std::exchange(other.snapshot_, std::nullopt)),
      error_(std::move(other.error_)) {}

DocumentWriter::~DocumentWriter() {
  if (owns_output_fd_) ::close(output_fd_);
}

void DocumentWriter::fail(std::string_view path, std::string_view what,
                          int error) {
  // Keeps the first failure, since later ones are often just its consequences.
  if (error_.empty()) error_ = failure_message(path, what, error);
}

void DocumentWriter::write(std::string_view bytes) {
  // The snapshot goes first; if that write fails, error_ is set and the output does not get these
  // bytes either.
  write_snapshot(bytes);
  write_output(bytes);
}

void DocumentWriter::write_output(std::string_view bytes) {
  if (!error_.empty()) return;
  if (const int error = write_all(output_fd(), bytes)) {
    fail(output_path_, "cannot write", error);
  }
}

void DocumentWriter::write_snapshot(std::string_view bytes) {
  if (!error_.empty() || !snapshot_) return;
  if (const int error = write_all(snapshot_->fd(), bytes)) {
    fail(snapshot_path_, "cannot write the snapshot", error);
  }
}

std::expected<void, std::string> DocumentWriter::flush() {
  if (output_file_ && error_.empty()) {
    if (auto flushed = output_file_->flush(); !flushed) {
      error_ = describe(output_path_, flushed.error(), "output");
    }
  }
  if (std::exchange(owns_output_fd_, false)) {
    if (::close(output_fd_) != 0) {
      fail(output_path_, "cannot write", errno);
    }
  }
  if (snapshot_ && error_.empty()) {
    if (auto flushed = snapshot_->flush(); !flushed) {
      error_ = describe(snapshot_path_, flushed.error(), "snapshot");
    }
  }
  if (!error_.empty()) {
    output_file_.reset();
    snapshot_.reset();
    return std::unexpected(error_);
  }
  return {};
}

std::expected<void, std::string> DocumentWriter::replace() {
  if (snapshot_) {
    auto replaced = snapshot_->replace();
    snapshot_.reset();
    if (!replaced) {
      output_file_.reset();
      return std::unexpected(
          describe(snapshot_path_, replaced.error(), "snapshot"));
    }
  }
  if (output_file_) {
    const bool moved = !snapshot_path_.empty();
    auto replaced = output_file_->replace();
    output_file_.reset();
    if (!replaced) {
      return std::unexpected(
          describe(output_path_, replaced.error(), "output") +
          (moved ? "; the snapshot was replaced" : ""));
    }
  }
  return {};
}

std::expected<void, std::string> DocumentWriter::finish() {
  if (auto flushed = flush(); !flushed) return flushed;
  return replace();
}

}  // namespace service::tools
