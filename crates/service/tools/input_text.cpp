#include "input_text.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace service::tools {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::size_t READ_CHUNK = std::size_t{1} << 20;

std::string with_errno(std::string_view prefix, int error) {
  return std::string(prefix) + ": " + std::strerror(error);
}

std::size_t line_count_of(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
         1;
}

// Reads `fd` to its end into `bytes`. `expected` is the file's size when it
// is known: then one buffer takes it all, and the room left for simdjson's
// padding is where the read that finds the end looks.
std::expected<void, ReadError> read_all(int fd, std::string_view name,
                                        std::string& bytes,
                                        std::size_t expected) {
  int error = 0;
  bool at_end = false;
  while (!at_end && error == 0) {
    const std::size_t used = bytes.size();
    const std::size_t room = expected > used
                                 ? expected - used + simdjson::SIMDJSON_PADDING
                                 : std::max(used, READ_CHUNK);
    // The reads fill the new room directly, so it is never zeroed first.
    bytes.resize_and_overwrite(used + room, [&](char* data, std::size_t size) {
      std::size_t filled = used;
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
    });
  }
  if (error == 0) return {};
  return std::unexpected(ReadError{
      ReadFailure::Broken,
      with_errno(std::string(name) + ":" +
                     std::to_string(line_count_of(bytes)) + ": cannot read",
                 error)});
}

}  // namespace

std::expected<InputText, ReadError> read_input(std::string_view path) {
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
  }
  auto read = read_all(fd, input.name_, input.buffer_, expected);
  if (fd != 0) ::close(fd);
  if (!read) return std::unexpected(std::move(read.error()));
  input.size_ = input.buffer_.size();
  input.buffer_.resize(input.size_ + simdjson::SIMDJSON_PADDING);
  if (input.text().starts_with(BYTE_ORDER_MARK)) {
    input.skip_ = BYTE_ORDER_MARK.size();
  }
  return input;
}

std::optional<std::string> find_invalid_utf8(std::string_view name,
                                             std::string_view text) {
  if (simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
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
          return located(name, text, start + begin, "not valid UTF-8");
        }
      }
      return located(name, text, start, "not valid UTF-8");
    }
    start = end + 1;
  }
  return located(name, text, text.size(), "not valid UTF-8");
}

Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start =
      newline == std::string_view::npos ? 0 : newline + 1;
  Position position;
  position.line = line_count_of(before);
  // Characters, not bytes: count every byte that starts a UTF-8 sequence.
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++position.column;
  }
  return position;
}

std::string located(std::string_view name, std::string_view text,
                    std::size_t offset, std::string_view what) {
  const Position position = position_of(text, offset);
  return std::string(name) + ":" + std::to_string(position.line) + ":" +
         std::to_string(position.column) + ": " + std::string(what);
}

std::size_t line_end(std::string_view text, std::size_t start) {
  const void* newline =
      std::memchr(text.data() + start, '\n', text.size() - start);
  return newline == nullptr
             ? text.size()
             : static_cast<std::size_t>(static_cast<const char*>(newline) -
                                        text.data());
}

}  // namespace service::tools
