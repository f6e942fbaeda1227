// Where the tool's document goes: the output (a file, or standard output)
// and, when asked, a snapshot that is replaced atomically, so that it is
// always either the old file or the new one whole.
//
// One writer serves one thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace service::tools {

class DocumentWriter {
 public:
  // Opens `output` ("-" is standard output), truncating it, and a new
  // temporary file beside `snapshot`. Fails with "PATH: what is wrong", and
  // then has created nothing.
  [[nodiscard]] static std::expected<DocumentWriter, std::string> open(
      std::string_view output, std::optional<std::string_view> snapshot);

  DocumentWriter(DocumentWriter&& other) noexcept;
  DocumentWriter& operator=(DocumentWriter&&) = delete;
  // Without a successful finish(), removes the temporary file.
  ~DocumentWriter();

  // Appends `bytes` to every destination; after a failure, does nothing.
  void write(std::string_view bytes);

  // Flushes the snapshot to disk and renames it over its path, then closes
  // the output. Fails with the first error of any write.
  [[nodiscard]] std::expected<void, std::string> finish();

 private:
  DocumentWriter() = default;
  void fail(std::string_view path, std::string_view what, int error);

  std::string output_path_;
  int output_fd_ = -1;
  std::string snapshot_path_;
  std::string temporary_path_;
  int snapshot_fd_ = -1;
  std::string error_;
};

}  // namespace service::tools
