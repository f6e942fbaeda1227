/*
 * Recurses through arrays and objects and has the parser decode each key, string and literal,
 * because decoding is what brings a fault to light. Numbers go to a hand-written scanner over
 * their raw token instead. The first error ends the walk and is handed up unchanged through every
 * level.
 */
#include "readers/json_check.hpp"

#include <cstddef>
#include <utility>

namespace service::tools {
namespace {

namespace ondemand = simdjson::ondemand;

// Whether `token` is a number as JSON's grammar spells one.
bool is_json_number(std::string_view token) {
  std::size_t at = 0;
  // Moves `at` past a run of digits and tells whether there was at least one, so "1." and "1e+"
  // are refused.
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < token.size() && token[at] >= '0' && token[at] <= '9') ++at;
    return at > from;
  };
  if (at < token.size() && token[at] == '-') ++at;
  // A leading zero stands alone: "01" stops at index 1 and fails the final length comparison,
  // while "0.5" goes on to its fraction.
  if (at < token.size() && token[at] == '0') {
    ++at;
  } else if (!digits()) {
    return false;
  }
  if (at < token.size() && token[at] == '.') {
    ++at;
    if (!digits()) return false;
  }
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == token.size();
}

}  // namespace

// Checks that `value` is well-formed JSON, walking it whole: simdjson skips
// a value that is not read without looking at its atoms and separators.
simdjson::error_code check_json(ondemand::value value, int depth) {
  // Tested before the value is touched: depth 256 is still walked, 257 is refused.
  if (depth > MAX_IGNORED_DEPTH) return simdjson::DEPTH_ERROR;
  ondemand::json_type type{};
  if (auto error = value.type().get(type)) return error;
  switch (type) {
    case ondemand::json_type::array: {
      ondemand::array array;
      if (auto error = value.get_array().get(array)) return error;
      for (auto element : array) {
        ondemand::value item;
        if (auto error = element.get(item)) return error;
        if (auto error = check_json(item, depth + 1)) return error;
      }
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::object: {
      ondemand::object object;
      if (auto error = value.get_object().get(object)) return error;
      for (auto result : object) {
        ondemand::field field;
        if (auto error = std::move(result).get(field)) return error;
        std::string_view key;
        // The key is unescaped only to check its escapes; its text is not used.
        if (auto error = field.unescaped_key().get(key)) return error;
        if (auto error = check_json(field.value(), depth + 1)) return error;
      }
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::string: {
      std::string_view text;
      return value.get_string().get(text);
    }
    case ondemand::json_type::number: {
      // By the grammar, not by value: 1e999 is JSON, if not a double.
      std::string_view token = value.raw_json_token();
      // The raw token runs up to the next token, so "12 " is cut to "12" before the scan.
      token = token.substr(0, token.find_last_not_of(JSON_SPACE) + 1);
      return is_json_number(token) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
    }
    case ondemand::json_type::boolean: {
      bool flag = false;
      return value.get_bool().get(flag);
    }
    case ondemand::json_type::null: {
      bool is_null = false;
      if (auto error = value.is_null().get(is_null)) return error;
      // The type is judged by the first character, so "nul" can get here and a false answer must
      // become an error.
      return is_null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

}  // namespace service::tools
