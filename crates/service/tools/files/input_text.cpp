#include "files/input_text.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::size_t READ_CHUNK = std::size_t{1} << 20;

std::string with_errno(std::string_view prefix, int error) {
  return std::string(prefix) + ": " + std::strerror(error);
}

std::size_t line_count_of(std::string_view text, char line_break = '\n') {
  return static_cast<std::size_t>(
             std::count(text.begin(), text.end(), line_break)) +
         1;
}

ReadError too_large(std::string_view name, std::size_t size,
                    std::size_t limit) {
  return {ReadFailure::Broken,
          std::string(name) + ": too large: " + std::to_string(size) +
              " bytes read so far, more than the limit of " +
              std::to_string(limit) + " bytes (--max-input-size)"};
}

// Reads from `fd` into `data` until `size` bytes are there or the input
// ends; returns how many are there, with `at_end` and `error` (an errno)
// telling why it stopped short.
std::size_t fill(int fd, char* data, std::size_t filled, std::size_t size,
                 bool& at_end, int& error) {
  while (filled < size) {
    const ssize_t got = ::read(fd, data + filled, size - filled);
    if (got == 0) {
      at_end = true;
      break;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

ReadError out_of_memory(std::string_view name, std::size_t used) {
  return {ReadFailure::Broken, std::string(name) + ": out of memory after " +
                                   std::to_string(used) + " bytes read"};
}

// `line` is the line being read when reading failed.
ReadError cannot_read(std::string_view name, std::size_t line, int error) {
  return {ReadFailure::Broken,
          with_errno(
              std::string(name) + ":" + std::to_string(line) + ": cannot read",
              error)};
}

// Reads `fd`, whose size is known to be `expected` bytes, to its end into
// `bytes`: one buffer takes it all, and the room left for simdjson's padding
// is where the read that finds the end looks. A file that grew meanwhile
// takes further rounds, up to one byte past the limit.
std::expected<void, ReadError> read_sized(int fd, std::string_view name,
                                          std::string& bytes,
                                          std::size_t expected,
                                          std::size_t limit) {
  int error = 0;
  bool at_end = false;
  while (!at_end && error == 0) {
    const std::size_t used = bytes.size();
    if (used > limit) return std::unexpected(too_large(name, used, limit));
    const std::size_t room =
        expected > used
            ? expected - used + simdjson::SIMDJSON_PADDING
            : std::min(std::max(used, READ_CHUNK), limit - used + 1);
    // The reads fill the new room directly, so it is never zeroed first.
    // libstdc++ 12 may hand the callback more than the size asked for (its
    // grown capacity), so the reads stop at the size asked for themselves.
    const std::size_t size = used + room;
    try {
      bytes.resize_and_overwrite(size, [&](char* data, std::size_t) {
        return fill(fd, data, used, size, at_end, error);
      });
    } catch (const std::bad_alloc&) {
      return std::unexpected(out_of_memory(name, used));
    }
  }
  if (error == 0) return {};
  return std::unexpected(cannot_read(name, line_count_of(bytes), error));
}

// Reads a stream of unknown size (a pipe, a FIFO, a device) to its end into
// `bytes`, failing once more than `limit` bytes came. It is read in pieces
// that double up to PIECE_MAX and are joined once at the end, freed one by
// one as they are copied: a buffer that doubled instead would need its old
// and its new self at each step, near twice the limit at the last one.
constexpr std::size_t PIECE_MAX = std::size_t{64} << 20;
std::expected<void, ReadError> read_stream(int fd, std::string_view name,
                                           std::string& bytes,
                                           std::size_t limit) {
  std::vector<std::string> pieces;
  std::size_t total = 0;
  int error = 0;
  bool at_end = false;
  std::size_t piece = READ_CHUNK;
  try {
    while (!at_end && error == 0) {
      if (total > limit) return std::unexpected(too_large(name, total, limit));
      const std::size_t size = std::min(piece, limit - total + 1);
      std::string& next = pieces.emplace_back();
      next.resize_and_overwrite(size, [&](char* data, std::size_t) {
        return fill(fd, data, 0, size, at_end, error);
      });
      total += next.size();
      piece = std::min(piece * 2, PIECE_MAX);
    }
    if (error != 0) {
      std::size_t line = 1;
      for (const std::string& read : pieces) line += line_count_of(read) - 1;
      return std::unexpected(cannot_read(name, line, error));
    }
    bytes.reserve(total + simdjson::SIMDJSON_PADDING);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(name, total));
  }
  for (std::string& read : pieces) {
    bytes.append(read);
    std::string().swap(read);
  }
  return {};
}

// What a byte that starts no UTF-8 sequence would be in the single-byte
// encoding that spreadsheets most often save, and how to read or convert it.
std::string other_encoding_hint(std::uint8_t byte, EncodingOption option) {
  constexpr std::string_view HEX = "0123456789ABCDEF";
  std::string hint = " (byte 0x";
  hint += HEX[byte >> 4];
  hint += HEX[byte & 0xF];
  UErrorCode status = U_ZERO_ERROR;
  char shown[8] = {};
  const char in = static_cast<char>(byte);
  const int32_t size = ucnv_convert("UTF-8", "windows-1252", shown,
                                    sizeof shown - 1, &in, 1, &status);
  // Bytes the encoding leaves undefined come back as C1 controls (U+0080 to
  // U+009F), which a message must not carry.
  const bool control = size == 2 && shown[0] == '\xC2' &&
                       static_cast<unsigned char>(shown[1]) < 0xA0;
  if (U_SUCCESS(status) && size >= 2 && !control) {
    hint += ", \"" + std::string(shown, static_cast<std::size_t>(size)) +
            "\" in WINDOWS-1252";
  }
  if (option == EncodingOption::DoesNotRead) {
    return hint +
           "); JSON is UTF-8: convert it with `iconv -f WINDOWS-1252 -t "
           "UTF-8` (or the encoding's name)";
  }
  return hint +
         "); if the file is in another encoding, give --encoding "
         "WINDOWS-1252 (or its name), or convert it with `iconv -f "
         "WINDOWS-1252 -t UTF-8`";
}

}  // namespace

std::string display_name(std::string_view path) {
  if (path == "-") return "<stdin>";
  const bool plain = std::ranges::none_of(path, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '\x7F';
  });
  return plain ? std::string(path) : sync::github_ingest::quote_debug(path);
}

std::string failure_message(std::string_view path, std::string_view what,
                            int error) {
  return display_name(path) + ": " + std::string(what) + ": " +
         std::strerror(error);
}

std::size_t default_input_limit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::size_t{1} << 32;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) /
         4;
}

InputText InputText::copy_of(std::string_view name, std::string_view bytes) {
  InputText input;
  input.name_ = name;
  input.size_ = bytes.size();
  input.buffer_.reserve(bytes.size() + simdjson::SIMDJSON_PADDING);
  input.buffer_ = bytes;
  input.buffer_.resize(bytes.size() + simdjson::SIMDJSON_PADDING);
  if (input.text().starts_with(BYTE_ORDER_MARK)) {
    input.skip_ = BYTE_ORDER_MARK.size();
  }
  return input;
}

std::expected<InputText, ReadError> read_input(std::string_view path,
                                               std::size_t limit,
                                               double spare_ratio) {
  InputText input;
  input.name_ = display_name(path);
  int fd = 0;
  if (path != "-") {
    fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      const ReadFailure failure =
          error == ENOENT || error == ENOTDIR ? ReadFailure::NotFound
          : error == EACCES || error == EPERM ? ReadFailure::Unauthorized
                                              : ReadFailure::Broken;
      return std::unexpected(
          ReadError{failure, with_errno(input.name_ + ": cannot open", error)});
    }
  }
  // Sized once from the file's length; reading rather than mapping keeps a
  // file that shrinks or fails under us a read error instead of a SIGBUS.
  std::size_t expected = 0;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size > 0) {
    expected = static_cast<std::size_t>(status.st_size);
    if (spare_ratio > 0 && expected <= limit) {
      // Only room: pages that are never written cost no memory. Without it
      // the table copies the buffer once.
      try {
        input.buffer_.reserve(expected + simdjson::SIMDJSON_PADDING +
                              static_cast<std::size_t>(
                                  static_cast<double>(expected) * spare_ratio));
      } catch (const std::bad_alloc&) {
      }
    }
  }
  auto read = expected > limit
                  ? std::unexpected(too_large(input.name_, expected, limit))
              : expected > 0
                  ? read_sized(fd, input.name_, input.buffer_, expected, limit)
                  : read_stream(fd, input.name_, input.buffer_, limit);
  if (fd != 0) ::close(fd);
  if (!read) return std::unexpected(std::move(read.error()));
  input.size_ = input.buffer_.size();
  try {
    input.buffer_.resize(input.size_ + simdjson::SIMDJSON_PADDING);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ReadError{
        ReadFailure::Broken, input.name_ + ": out of memory after " +
                                 std::to_string(input.size_) + " bytes read"});
  }
  if (input.text().starts_with(BYTE_ORDER_MARK)) {
    input.skip_ = BYTE_ORDER_MARK.size();
  }
  return input;
}

std::expected<std::string, int> read_at_most(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  bool at_end = false;
  int error = 0;
  bytes.resize(fill(fd, bytes.data(), 0, size, at_end, error));
  if (error != 0) return std::unexpected(error);
  return bytes;
}

std::expected<std::string, std::string> read_secret_file(
    const std::string& path, const SecretFile& file) {
  const std::string name = display_name(path);
  const std::string doing = "cannot read " + std::string(file.what);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure_message(path, doing, errno));
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    return std::unexpected(name + " may be read by its group or others; " +
                           std::string(file.kind) +
                           " must be private: chmod 600 " + name);
  }
  auto bytes = read_at_most(fd, file.limit + 1);
  ::close(fd);
  if (!bytes) {
    return std::unexpected(failure_message(path, doing, bytes.error()));
  }
  if (bytes->size() > file.limit) {
    return std::unexpected(name + " holds more than " +
                           std::to_string(file.limit) + " bytes; " +
                           std::string(file.alone));
  }
  return std::move(*bytes);
}

std::expected<InputText, ReadError> converted_to_utf8(
    const InputText& input, std::string_view encoding) {
  const std::string name(encoding);
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UConverter, void (*)(UConverter*)> converter(
      ucnv_open(name.c_str(), &status), ucnv_close);
  if (U_FAILURE(status)) {
    return std::unexpected(
        ReadError{ReadFailure::Broken,
                  "recipient-ingest: --encoding: no encoding named " +
                      quote_for_message(encoding) +
                      " (such as UTF-8, WINDOWS-1252, ISO-8859-1, UTF-16)"});
  }
  // Stop at a byte the encoding does not define rather than substitute it:
  // a changed text would show as an edit.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr,
                      nullptr, nullptr, &status);
  // The whole file as read, a byte-order mark of its own included; ICU
  // drops one that belongs to the encoding.
  const std::string_view bytes(input.text().data() - input.text_offset(),
                               input.text().size() + input.text_offset());
  // No byte of any encoding ICU converts makes more than three of UTF-8.
  std::string out;
  out.resize(bytes.size() * 3 + 16);
  const char* source = bytes.data();
  char* target = out.data();
  const std::unique_ptr<UConverter, void (*)(UConverter*)> utf8(
      ucnv_open("UTF-8", &status), ucnv_close);
  ucnv_convertEx(utf8.get(), converter.get(), &target, out.data() + out.size(),
                 &source, source + bytes.size(), nullptr, nullptr, nullptr,
                 nullptr, true, true, &status);
  if (U_FAILURE(status)) {
    const std::size_t at = static_cast<std::size_t>(source - bytes.data());
    return std::unexpected(
        ReadError{ReadFailure::Broken,
                  input.name() + ":" +
                      std::to_string(line_count_of(bytes.substr(0, at))) +
                      ": not valid " + name + " (--encoding)"});
  }
  out.resize(static_cast<std::size_t>(target - out.data()));
  return InputText::copy_of(input.name(), out);
}

std::optional<std::string> find_invalid_utf8(std::string_view name,
                                             std::string_view text,
                                             EncodingOption option) {
  if (simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    return std::string(name) + ":1:1: not valid UTF-8: it starts as UTF-16 " +
           (option == EncodingOption::Reads
                ? "does; give --encoding UTF-16, or convert"
                : "does; JSON is UTF-8: convert") +
           " it with `iconv -f UTF-16 -t UTF-8`";
  }
  // Rare path: find the first bad line, then the bad byte in it. No UTF-8
  // sequence holds a line feed, so lines can be checked one by one.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = line_end(text, start);
    const std::string_view line = text.substr(start, end - start);
    if (!simdjson::validate_utf8(line.data(), line.size())) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
      std::size_t at = 0;
      while (at < line.size()) {
        const std::size_t begin = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, line.size(), c);
        if (c < 0) {
          return located(
              name, text, start + begin,
              "not valid UTF-8" + other_encoding_hint(bytes[begin], option));
        }
      }
      return located(name, text, start, "not valid UTF-8");
    }
    start = end + 1;
  }
  return located(name, text, text.size(), "not valid UTF-8");
}

Position position_of(std::string_view text, std::size_t offset,
                     char line_break) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t newline = before.rfind(line_break);
  const std::size_t line_start =
      newline == std::string_view::npos ? 0 : newline + 1;
  Position position;
  position.line = line_count_of(before, line_break);
  // Characters, not bytes: count every byte that starts a UTF-8 sequence.
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++position.column;
  }
  return position;
}

std::string located(std::string_view name, std::string_view text,
                    std::size_t offset, std::string_view what,
                    char line_break) {
  const Position position = position_of(text, offset, line_break);
  return std::string(name) + ":" + std::to_string(position.line) + ":" +
         std::to_string(position.column) + ": " + std::string(what);
}

std::size_t line_end(std::string_view text, std::size_t start,
                     char line_break) {
  const void* newline =
      std::memchr(text.data() + start, line_break, text.size() - start);
  return newline == nullptr
             ? text.size()
             : static_cast<std::size_t>(static_cast<const char*>(newline) -
                                        text.data());
}

}  // namespace service::tools
