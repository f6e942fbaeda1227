/*
 * Writes the same bytes to an output and, if asked, to a temporary file that takes the snapshot's
 * place only at the end. open() prepares both descriptors, write() feeds them, and finish() must
 * be called to replace the snapshot. The first error is kept in error_, which stops later writes
 * and the rename; the destructor then removes the temporary file.
 */
#include "output_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace service::tools {
namespace {

std::string message(std::string_view path, std::string_view what, int error) {
  return std::string(path) + ": " + std::string(what) + ": " +
         std::strerror(error);
}

// Writes all of `bytes` to `fd`; the errno of the failing write otherwise.
int write_all(int fd, std::string_view bytes) {
  // A write may accept only part of the bytes, so the loop goes on with the rest; an interrupted
  // call is simply repeated.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// "snap.json" gives ".", "/snap.json" gives "/", and "out/snap.json" gives "out".
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::expected<DocumentWriter, std::string> DocumentWriter::open(
    std::string_view output, std::optional<std::string_view> snapshot) {
  DocumentWriter writer;
  if (snapshot) {
    writer.snapshot_path_ = std::string(*snapshot);
    // Being in the snapshot's own folder keeps the later rename within one file system, which it
    // needs to be atomic. mkostemp replaces the X's in place.
    writer.temporary_path_ = writer.snapshot_path_ + ".tmp-XXXXXX";
    writer.snapshot_fd_ = ::mkostemp(writer.temporary_path_.data(), O_CLOEXEC);
    if (writer.snapshot_fd_ < 0) {
      // No file was made, so the destructor must find no name to unlink.
      writer.temporary_path_.clear();
      return std::unexpected(message(*snapshot,
                                     "cannot create a temporary "
                                     "file beside it",
                                     errno));
    }
    // mkostemp makes the file 0600; a snapshot is as readable as any file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The mask can be read only by setting it, hence the two calls above. A mask of 022 gives
    // 0644.
    if (::fchmod(writer.snapshot_fd_, 0666 & ~mask) != 0) {
      return std::unexpected(message(*snapshot, "cannot set its mode", errno));
    }
  }
  // The output is opened last because opening truncates it: a snapshot that cannot be prepared
  // leaves it untouched.
  writer.output_path_ = output == "-" ? "<stdout>" : std::string(output);
  if (output == "-") {
    writer.output_fd_ = STDOUT_FILENO;
  } else {
    writer.output_fd_ = ::open(writer.output_path_.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (writer.output_fd_ < 0) {
      return std::unexpected(message(output, "cannot open", errno));
    }
  }
  return writer;
}

DocumentWriter::DocumentWriter(DocumentWriter&& other) noexcept
    : output_path_(std::move(other.output_path_)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      snapshot_path_(std::move(other.snapshot_path_)),
      temporary_path_(std::move(other.temporary_path_)),
      snapshot_fd_(std::exchange(other.snapshot_fd_, -1)),
      error_(std::move(other.error_)) {
  // A moved-from string may keep its text, and the old writer's destructor would then unlink the
  // new owner's file.
  other.temporary_path_.clear();
}

DocumentWriter::~DocumentWriter() {
  if (snapshot_fd_ >= 0) ::close(snapshot_fd_);
  if (!temporary_path_.empty()) ::unlink(temporary_path_.c_str());
  // Standard output is not this writer's to close, and -1 means nothing is open.
  if (output_fd_ > STDOUT_FILENO) ::close(output_fd_);
}

void DocumentWriter::fail(std::string_view path, std::string_view what,
                          int error) {
  // Later failures often follow from the first, so only that one is kept.
  if (error_.empty()) error_ = message(path, what, error);
}

void DocumentWriter::write(std::string_view bytes) {
  if (!error_.empty()) return;
  if (snapshot_fd_ >= 0) {
    if (const int error = write_all(snapshot_fd_, bytes)) {
      fail(snapshot_path_, "cannot write the snapshot", error);
      return;
    }
  }
  if (const int error = write_all(output_fd_, bytes)) {
    fail(output_path_, "cannot write", error);
  }
}

std::expected<void, std::string> DocumentWriter::finish() {
  if (snapshot_fd_ >= 0 && error_.empty()) {
    // The bytes must reach the disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    if (::fsync(snapshot_fd_) != 0) {
      fail(snapshot_path_, "cannot write the snapshot", errno);
    }
  }
  if (snapshot_fd_ >= 0) {
    if (::close(std::exchange(snapshot_fd_, -1)) != 0) {
      fail(snapshot_path_, "cannot write the snapshot", errno);
    }
  }
  // After any error the rename is skipped, so the old snapshot stays.
  if (!snapshot_path_.empty() && error_.empty()) {
    if (::rename(temporary_path_.c_str(), snapshot_path_.c_str()) != 0) {
      fail(snapshot_path_, "cannot replace the snapshot", errno);
    } else {
      // The temporary name no longer exists, so the destructor has nothing to remove.
      temporary_path_.clear();
      // The rename itself lasts only once the folder is flushed too.
      const int folder =
          ::open(folder_of(snapshot_path_).c_str(), O_RDONLY | O_CLOEXEC);
      if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
      }
    }
  }
  if (output_fd_ > STDOUT_FILENO) {
    // Some write errors show up only on close, so its result counts too.
    if (::close(std::exchange(output_fd_, -1)) != 0) {
      fail(output_path_, "cannot write", errno);
    }
  }
  if (!error_.empty()) return std::unexpected(error_);
  return {};
}

}  // namespace service::tools
