/*
 * Tells from an address's text whether it means a PostgreSQL database or a file, and builds the
 * form of it that messages may show; it opens neither a connection nor a file. parse_store_address
 * asks is_postgres_address first, and on a yes has libpq parse the text twice, once for the shown
 * form and once to look for a password. The keyword list is fetched from libpq once and shared by
 * later calls.
 */
#include "sync/recipient_store/store_address.hpp"

#include <libpq-fe.h>

#include <cctype>
#include <memory>

namespace service::sync::recipient_store {
namespace {

// libpq allocates the option array, so it must go back through PQconninfoFree rather than delete;
// one call frees the entries' strings too. An entry with a null keyword ends the array, which is
// where the loops below stop.
struct OptionsFree {
  void operator()(PQconninfoOption* options) const noexcept {
    PQconninfoFree(options);
  }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFree>;

// libpq's own keywords, from libpq, so that a new one is known without us.
bool is_libpq_keyword(std::string_view word) {
  static const Options defaults(PQconndefaults());
  if (!defaults) return false;
  for (const PQconninfoOption* option = defaults.get();
       option->keyword != nullptr; ++option) {
    if (word == option->keyword) return true;
  }
  return false;
}

// A value as libpq's key=value form reads it: bare when it is plain,
// else in single quotes with quotes and backslashes escaped.
std::string conninfo_value(std::string_view value) {
  // An empty value starts as not plain and so becomes '', since a bare "key=" would leave nothing
  // to read. A value such as a b becomes 'a b'.
  bool plain = !value.empty();
  for (const char c : value) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\'' ||
        c == '\\') {
      plain = false;
    }
  }
  if (plain) return std::string(value);
  std::string quoted = "'";
  for (const char c : value) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '\'';
  return quoted;
}

}  // namespace

// For "  host = db" the word spans 2 to 6, the space after it is skipped, and '=' is found at 7.
// "./dbname=x" stops at the dot with an empty word, so it names a file.
bool is_postgres_address(std::string_view text) {
  if (text.starts_with("postgresql://") || text.starts_with("postgres://")) {
    return true;
  }
  std::size_t at = 0;
  while (at < text.size() &&
         std::isspace(static_cast<unsigned char>(text[at])) != 0) {
    ++at;
  }
  const std::size_t start = at;
  while (at < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[at])) != 0 ||
          text[at] == '_')) {
    ++at;
  }
  const std::string_view word = text.substr(start, at - start);
  while (at < text.size() &&
         std::isspace(static_cast<unsigned char>(text[at])) != 0) {
    ++at;
  }
  return !word.empty() && at < text.size() && text[at] == '=' &&
         is_libpq_keyword(word);
}

namespace {

bool holds_password(std::string_view conninfo) {
  // libpq wants a NUL-terminated string, which a string_view need not be, hence the copy.
  const std::string text(conninfo);
  char* error = nullptr;
  const Options options(PQconninfoParse(text.c_str(), &error));
  PQfreemem(error);
  if (!options) return false;
  for (const PQconninfoOption* option = options.get();
       option->keyword != nullptr; ++option) {
    // PQconninfoParse fills in no defaults, so a password from the environment does not count
    // here; neither does an empty one.
    if (std::string_view(option->keyword) == "password" &&
        option->val != nullptr && *option->val != '\0') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string shown_postgres_address(std::string_view conninfo) {
  const std::string text(conninfo);
  char* error = nullptr;
  const Options options(PQconninfoParse(text.c_str(), &error));
  // The error may quote the text, password and all: it is not shown.
  PQfreemem(error);
  if (!options) return "a PostgreSQL address that libpq cannot read";
  std::string shown;
  for (const PQconninfoOption* option = options.get();
       option->keyword != nullptr; ++option) {
    if (option->val == nullptr || *option->val == '\0') continue;
    // '*': a secret (password, sslpassword); 'D': a debugging option.
    if (option->dispchar != nullptr &&
        (*option->dispchar == '*' || *option->dispchar == 'D')) {
      continue;
    }
    if (!shown.empty()) shown += ' ';
    shown += option->keyword;
    shown += '=';
    shown += conninfo_value(option->val);
  }
  if (shown.empty()) shown = "PostgreSQL (libpq's defaults)";
  return shown;
}

StoreAddress parse_store_address(std::string_view text) {
  if (is_postgres_address(text)) {
    return {.engine = StoreEngine::Postgres,
            .target = std::string(text),
            .shown = shown_postgres_address(text),
            .has_password = holds_password(text)};
  }
  // has_password keeps its default of false, and a path is shown just as it was given.
  return {.engine = StoreEngine::Sqlite,
          .target = std::string(text),
          .shown = std::string(text)};
}

}  // namespace service::sync::recipient_store
