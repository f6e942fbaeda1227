// The general reader of previous recipients: any layout of valid JSON, read
// through simdjson's on-demand parser with each member checked by name and
// type, so that a snapshot edited by hand or written by another program
// reads as well as the tool's own. Objects laid out as the tool writes them
// go to the faster hand reader first (written_recipients.hpp), and the
// members of a document that are not read are checked for JSON's grammar
// (json_check.hpp).
#include "readers/previous_recipients.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "files/input_text.hpp"
#include "readers/json_check.hpp"
#include "readers/written_recipients.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {

using sync::github_ingest::RECIPIENT_MEMBERS;
using sync::github_ingest::RecipientMember;
namespace {

namespace ondemand = simdjson::ondemand;
using sync::github_ingest::quote_debug;
using sync::github_ingest::Recipient;

// Where simdjson's first pass failed, which it reports without a place: the
// first raw control character inside a string, else the opening quote of a
// string that is never closed, else the start.
std::size_t string_fault(std::string_view text) {
  bool in_string = false;
  std::size_t opened = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        opened = at;
      }
    } else if (c == '\\') {
      ++at;
    } else if (c == '"') {
      in_string = false;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      return at;
    }
  }
  return in_string ? opened : 0;
}

// What a JSON value that is neither an array nor an object is told.
constexpr std::string_view NOT_A_LIST =
    "expected an array of recipients or a document with \"recipients\"";

// Reads the recipients of one parsed document; the first failure is kept
// with the place where it was seen.
class Reader {
 public:
  Reader(std::string_view name, std::string_view text,
         ondemand::document& document)
      : name_(name), text_(text), document_(document) {}

  std::expected<std::vector<Recipient>, std::string> read() {
    std::vector<Recipient> recipients;
    ondemand::json_type type{};
    if (auto error = document_.type().get(type)) return fail(error, "bad JSON");
    if (type == ondemand::json_type::array) {
      ondemand::array array;
      if (auto error = document_.get_array().get(array))
        return root_failure(error);
      if (!read_array(array, recipients)) return std::unexpected(error_);
    } else if (type == ondemand::json_type::object) {
      ondemand::object object;
      if (auto error = document_.get_object().get(object)) {
        return root_failure(error);
      }
      bool found = false;
      for (auto member : object) {
        std::string_view key;
        if (auto error = member.unescaped_key().get(key)) {
          return fail(error, "bad member name");
        }
        if (key != "recipients") {  // the rest of a written report
          if (auto error = check_json(member.value(), 1)) {
            return fail(error, "bad JSON in member " + quote_for_message(key));
          }
          continue;
        }
        if (found) return fail({}, "\"recipients\" given twice");
        found = true;
        ondemand::array array;
        if (auto error = member.value().get_array().get(array)) {
          return fail(error, "\"recipients\" must be an array");
        }
        if (!read_array(array, recipients)) return std::unexpected(error_);
      }
      if (!found) {
        return fail_at(text_.find_first_not_of(JSON_SPACE),
                       "the document has no \"recipients\" member");
      }
    } else {
      return fail({}, std::string(NOT_A_LIST));
    }
    // Past the value, the document has a location only if text follows.
    const char* rest = nullptr;
    if (document_.current_location().get(rest) == simdjson::SUCCESS) {
      return fail({}, "text after the JSON value");
    }
    return recipients;
  }

 private:
  // The root's brackets are checked before anything inside it, so a value
  // left open and one followed by more text both fail on entering it.
  std::unexpected<std::string> root_failure(simdjson::error_code error) {
    if (error == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) {
      return fail({}, "the JSON value is not closed, or text follows it");
    }
    return fail(error, "bad JSON");
  }

  std::unexpected<std::string> fail(simdjson::error_code error,
                                    std::string what) {
    if (error != simdjson::SUCCESS && error != simdjson::INCORRECT_TYPE) {
      what += std::string(" (") + simdjson::error_message(error) + ")";
    }
    // Past the end of the document there is no location: the fault is in
    // how it ends, so its last character is named.
    std::size_t offset = text_.find_last_not_of(JSON_SPACE);
    const char* location = nullptr;
    if (document_.current_location().get(location) == simdjson::SUCCESS &&
        location >= text_.data() && location <= text_.data() + text_.size()) {
      offset = static_cast<std::size_t>(location - text_.data());
    }
    return fail_at(offset, what);
  }

  std::unexpected<std::string> fail_at(std::size_t offset,
                                       std::string_view what) {
    error_ = located(name_, text_,
                     offset == std::string_view::npos ? 0 : offset, what);
    return std::unexpected(error_);
  }

  bool read_array(ondemand::array& array, std::vector<Recipient>& recipients) {
    // Reserving spares growing a vector of a million records step by step.
    // Finding where written recipients begin costs far less than walking the
    // parsed index to count the elements, which would also leave a broken
    // array unsafe to read on; other layouts let the vector grow.
    recipients.reserve(written_.count(text_));
    for (auto element : array) {
      Recipient& recipient = recipients.emplace_back();
      // An object left unread is skipped by the array's iteration.
      ondemand::value value;
      if (element.get(value) == simdjson::SUCCESS &&
          written_.read(value.raw_json_token().data(), recipient)) {
        continue;
      }
      recipient = Recipient{};
      ondemand::object object;
      if (auto error = element.get_object().get(object)) {
        fail(error, "expected a recipient object");
        return false;
      }
      if (!read_recipient(object, recipient)) return false;
    }
    return true;
  }

  bool read_recipient(ondemand::object& object, Recipient& recipient) {
    std::uint32_t seen = 0;
    std::size_t next = 0;
    for (auto result : object) {
      ondemand::field field;
      if (auto error = std::move(result).get(field)) {
        fail(error, "bad member");
        return false;
      }
      // Members mostly come in the order this tool writes them, and their
      // names need no unescaping then.
      std::size_t index = next;
      if (index >= RECIPIENT_MEMBERS.size() ||
          !field.key().unsafe_is_equal(RECIPIENT_MEMBERS[index].name)) {
        std::string_view key;
        if (auto error = field.unescaped_key().get(key)) {
          fail(error, "bad member name");
          return false;
        }
        index = 0;
        while (index < RECIPIENT_MEMBERS.size() &&
               RECIPIENT_MEMBERS[index].name != key)
          ++index;
        if (index == RECIPIENT_MEMBERS.size()) {
          fail({}, "unknown recipient member " + quote_for_message(key));
          return false;
        }
      }
      next = index + 1;
      const RecipientMember& member = RECIPIENT_MEMBERS[index];
      const std::uint32_t bit = std::uint32_t{1} << index;
      if ((seen & bit) != 0) {
        fail({},
             "recipient member " + quote_debug(member.name) + " given twice");
        return false;
      }
      seen |= bit;
      if (!read_member(member, field.value(), recipient)) return false;
    }
    for (std::size_t index = 0; index < RECIPIENT_MEMBERS.size(); ++index) {
      if (RECIPIENT_MEMBERS[index].text != nullptr &&
          (seen & (std::uint32_t{1} << index)) == 0) {
        fail({},
             "recipient without " + quote_debug(RECIPIENT_MEMBERS[index].name));
        return false;
      }
    }
    return true;
  }

  // The text of a string value. One without escapes is taken straight from
  // the input, which spares unescaping it into the parser's buffer. A raw
  // token runs to the next token, so its last quote closes the string.
  static simdjson::error_code text_of(ondemand::value& value,
                                      std::string_view& text) {
    const std::string_view token = value.raw_json_token();
    if (token.starts_with('"')) {
      const std::size_t close = token.rfind('"');
      if (close > 0) {
        const std::string_view content = token.substr(1, close - 1);
        if (content.find('\\') == std::string_view::npos) {
          text = content;
          return simdjson::SUCCESS;
        }
      }
    }
    return value.get_string().get(text);
  }

  bool read_member(const RecipientMember& member, ondemand::value& value,
                   Recipient& recipient) {
    if (member.text == nullptr && value.raw_json_token().starts_with('n')) {
      bool is_null = false;
      if (auto error = value.is_null().get(is_null); error || !is_null) {
        fail(error, "bad value");
        return false;
      }
      return true;
    }
    if (member.list != nullptr) {
      ondemand::array array;
      if (auto error = value.get_array().get(array)) {
        fail(error,
             quote_debug(member.name) + " must be an array of strings or null");
        return false;
      }
      std::vector<std::string>& list = recipient.*member.list;
      for (auto item : array) {
        ondemand::value element;
        std::string_view text;
        simdjson::error_code error = item.get(element);
        if (!error) error = text_of(element, text);
        if (error) {
          fail(error, quote_debug(member.name) +
                          " must be an array of strings or null");
          return false;
        }
        list.emplace_back(text);
      }
      return true;
    }
    std::string_view text;
    if (auto error = text_of(value, text)) {
      fail(error, quote_debug(member.name) +
                      (member.text != nullptr ? " must be a string"
                                              : " must be a string or null"));
      return false;
    }
    if (member.text != nullptr) {
      recipient.*member.text = text;
    } else {
      (recipient.*member.optional).emplace(text);
    }
    return true;
  }

  std::string_view name_;
  std::string_view text_;
  ondemand::document& document_;
  WrittenRecipients written_{text_};
  std::string error_;
};

// The recipients of `input`, as the JSON parser and the reader find them.
std::expected<std::vector<Recipient>, std::string> parse_json_recipients(
    const InputText& input) {
  const std::string_view text = input.text();
  const std::string& name = input.name();
  try {
    ondemand::parser parser;
    ondemand::document document;
    const simdjson::padded_string_view padded(text.data(), text.size(),
                                              input.readable());
    // Indexing the document checks its UTF-8 with the same validator, so the
    // text is searched for the bad line only when indexing fails.
    if (auto error = parser.iterate(padded).get(document)) {
      if (auto invalid =
              find_invalid_utf8(name, text, EncodingOption::DoesNotRead)) {
        return std::unexpected(std::move(*invalid));
      }
      switch (error) {
        case simdjson::EMPTY:
          return std::unexpected(
              located(name, text, text.size(), "no JSON value in the file"));
        case simdjson::UNCLOSED_STRING:
          return std::unexpected(
              located(name, text, string_fault(text),
                      "a string is not closed by the end of the file"));
        case simdjson::UNESCAPED_CHARS:
          return std::unexpected(
              located(name, text, string_fault(text),
                      "a control character inside a string is not escaped"));
        default:
          return std::unexpected(located(name, text, 0,
                                         std::string("cannot parse JSON (") +
                                             simdjson::error_message(error) +
                                             ")"));
      }
    }
    return Reader(name, text, document).read();
  } catch (const std::bad_alloc&) {
    return std::unexpected(name + ": out of memory reading the recipients");
  }
}

}  // namespace

std::expected<std::vector<Recipient>, std::string> read_previous_recipients(
    std::string_view path, std::size_t limit) {
  auto input = read_input(path, limit);
  if (!input) return std::unexpected(std::move(input.error().message));
  return parse_previous_recipients(*input);
}

std::expected<std::vector<Recipient>, std::string> parse_previous_recipients(
    const InputText& input) {
  const std::string_view text = input.text();
  auto read = parse_json_recipients(input);
  // A file that does not even start as an array or an object, such as an
  // export given for a snapshot, is told what was expected.
  const std::size_t first = text.find_first_not_of(JSON_SPACE);
  if (!read && first != std::string_view::npos && text[first] != '[' &&
      text[first] != '{' && !read.error().ends_with(NOT_A_LIST)) {
    read.error() +=
        "; expected a snapshot: the JSON document this tool writes, or a "
        "JSON array of recipients";
  }
  return read;
}

}  // namespace service::tools
