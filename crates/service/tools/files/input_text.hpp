// Whole-file input of the tool: read once into memory, checked to be UTF-8,
// with the helpers that turn a byte offset into the "FILE:LINE:COLUMN" of an
// error message.
//
// Plain functions over owned buffers; nothing is shared between threads.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sync/github_ingest/text.hpp"

namespace service::tools {

// Why a file could not be read.
enum class ReadFailure {
  NotFound,      // no file at the path (or a folder on the way is missing)
  Unauthorized,  // the file exists but this process may not read it
  Broken,        // opening or reading failed otherwise; see the message
};

struct ReadError {
  ReadFailure failure{};
  std::string message{};  // "FILE[:LINE]: what is wrong"
};

// The bytes of a file, read into memory, with room after them for parsers
// that read ahead in blocks (simdjson's padding). Move-only.
class InputText {
 public:
  InputText() = default;
  InputText(InputText&&) noexcept = default;
  InputText& operator=(InputText&&) noexcept = default;

  // `bytes` as read_input would give them from a file that messages call
  // `name`: for input that is already in memory.
  [[nodiscard]] static InputText copy_of(std::string_view name,
                                         std::string_view bytes);

  [[nodiscard]] const std::string& name() const { return name_; }
  // The file's text past a UTF-8 byte-order mark, if it has one.
  [[nodiscard]] std::string_view text() const {
    return std::string_view(buffer_).substr(skip_, size_ - skip_);
  }
  // How many bytes from text().data() on may be read (text and padding).
  [[nodiscard]] std::size_t readable() const { return buffer_.size() - skip_; }
  // Where text() starts in the buffer.
  [[nodiscard]] std::size_t text_offset() const { return skip_; }
  // Gives up the buffer (byte-order mark, text, padding), for a table to
  // adopt; the input is left empty.
  [[nodiscard]] std::string take_buffer() && {
    size_ = skip_ = 0;
    return std::move(buffer_);
  }

 private:
  friend std::expected<InputText, ReadError> read_input(std::string_view,
                                                        std::size_t, double);

  std::string name_;      // the path as given, or "<stdin>" for "-"
  std::string buffer_;    // the file's bytes, then zeroed padding
  std::size_t size_ = 0;  // bytes of the file, without the padding
  std::size_t skip_ = 0;  // bytes of its byte-order mark
};

// How messages name the file at `path`: "<stdin>" for "-", and a path that
// holds a control character quoted with it escaped, so that a message stays
// one line that cannot pass for another.
[[nodiscard]] std::string display_name(std::string_view path);

// "NAME: what: the system's text for errno `error`", NAME as display_name
// shows `path`.
[[nodiscard]] std::string failure_message(std::string_view path,
                                          std::string_view what, int error);

// The ingest module's, which its notices quote with too.
using sync::github_ingest::quote_for_message;

// The most bytes one input file may hold by default: a quarter of the
// machine's physical memory. Read and mapped, a table takes about three
// times its text beside the previous recipients, so no much larger file
// could be ingested; refusing it early turns an endless stream into a
// message instead of an abort.
[[nodiscard]] std::size_t default_input_limit();

// The whole file at `path` ("-" reads standard input). Fails with Broken,
// naming the file and how much was read, when it holds more than `limit`
// bytes or memory runs out while reading it. When the size is known up
// front, the buffer has room for `spare_ratio` times it more, so that a table
// that adopts the buffer can append text without moving it.
[[nodiscard]] std::expected<InputText, ReadError> read_input(
    std::string_view path, std::size_t limit = default_input_limit(),
    double spare_ratio = 0);

// At most `size` bytes from `fd`, fewer when it ends first; a read that
// fails gives its errno. For small files that are read whole but bounded.
[[nodiscard]] std::expected<std::string, int> read_at_most(int fd,
                                                           std::size_t size);

// A file that holds a secret alone (a token, a webhook's secret), as
// read_secret_file's messages name it.
struct SecretFile {
  std::string_view what;   // "the token": "cannot read the token"
  std::string_view kind;   // "a token file": "a token file must be private"
  std::string_view alone;  // "a token file holds the token alone"
  std::size_t limit = 0;   // the most bytes it may hold
};

// The bytes of the secret's file at `path`. Refused, with a message naming
// the file, when it cannot be read, when its group or others may read it (a
// secret others may read is none), or when it holds more than the limit.
[[nodiscard]] std::expected<std::string, std::string> read_secret_file(
    const std::string& path, const SecretFile& file);

// `input`'s bytes converted from `encoding` (any name ICU knows, such as
// "WINDOWS-1252" or "ISO-8859-1") to UTF-8, a byte-order mark skipped as
// before. Fails with Broken when ICU knows no such encoding, or naming the
// line of the first byte sequence that `encoding` does not define.
[[nodiscard]] std::expected<InputText, ReadError> converted_to_utf8(
    const InputText& input, std::string_view encoding);

// Whether --encoding reads the file: it does an export, not a JSON
// snapshot, which is UTF-8 whatever wrote it.
enum class EncodingOption { Reads, DoesNotRead };

// The first line that is not well-formed UTF-8, as "NAME:LINE:COLUMN: ..."
// message, with a hint when the bytes look like another encoding (--encoding
// among its ways only when `option` reads the file); nullopt when all of
// `text` is UTF-8.
[[nodiscard]] std::optional<std::string> find_invalid_utf8(
    std::string_view name, std::string_view text,
    EncodingOption option = EncodingOption::Reads);

// Where the line that starts at byte `start` of `text` ends: the offset of
// its `line_break` ('\n', or '\r' in a file with CR-only line ends), or
// text.size() for a last line without one.
[[nodiscard]] std::size_t line_end(std::string_view text, std::size_t start,
                                   char line_break = '\n');

// 1-based line and column (in characters) of byte `offset` of `text`, whose
// lines end with `line_break`.
struct Position {
  std::size_t line{1};
  std::size_t column{1};
};
[[nodiscard]] Position position_of(std::string_view text, std::size_t offset,
                                   char line_break = '\n');

// "NAME:LINE:COLUMN: what" for byte `offset` of `text`.
[[nodiscard]] std::string located(std::string_view name, std::string_view text,
                                  std::size_t offset, std::string_view what,
                                  char line_break = '\n');

}  // namespace service::tools
