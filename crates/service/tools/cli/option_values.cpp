/*
 * Turns the texts CLI11 leaves for shared options into checked values. The plain readers answer a
 * bad text with an empty optional; the functions that know an option's name call them, or check
 * for themselves, and word the refusal as a usage error repeating what was typed. The number
 * readers share one rule: std::from_chars must succeed and also stop exactly at the end of its
 * text, so "5x" is refused and not read as 5.
 */
#include "cli/option_values.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

#include "files/input_text.hpp"
#include "sync/github_ingest/text.hpp"

namespace service::tools {
namespace {

using sync::github_ingest::ascii_lowercase;

// The message in wait_lock_seconds spells this bound out as text, so the two have to change
// together.
constexpr double MAX_WAIT_SECONDS = 86400;

}  // namespace

// For an unsigned type from_chars takes no sign and no leading space, and it works in base 10:
// "010" is 10, "-1" is refused. A number past 2^64-1 sets the error, so it is refused and does not
// wrap.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<std::size_t> size_value(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  // With no leading digit this reads an empty text, which whole_number refuses, so "KB" alone
  // gives nothing.
  const auto number = whole_number(text.substr(0, digits));
  std::string unit = ascii_lowercase(text.substr(digits));
  // One space may stand between number and unit; a second one is still there for the next test and
  // refuses the text.
  if (unit.starts_with(' ')) unit.erase(0, 1);
  if (!number || unit.starts_with(' ')) return std::nullopt;
  // The "b" has to go before the "i": "kib" becomes "ki" and then "k". The other way round the "i"
  // would not be last yet and would stay.
  if (unit.ends_with('b')) unit.pop_back();
  if (unit.ends_with('i')) unit.pop_back();
  constexpr std::string_view UNITS = "kmgtpe";
  std::uint64_t factor = 1;
  if (!unit.empty()) {
    // find() would also match a longer piece such as "kmg" at 0, so the unit must be one character
    // as well.
    const std::size_t power = UNITS.find(unit);
    if (unit.size() != 1 || power == std::string_view::npos) {
      return std::nullopt;
    }
    // The letter's position gives the exponent: "k" at 0 shifts by 10 (1024), "g" at 2 by 30, "e"
    // at 5 by 60. "2 GB" is therefore 2 * 2^30 = 2147483648.
    factor = std::uint64_t{1} << (10 * (power + 1));
  }
  // Dividing first keeps the product from overflowing before it can be tested. With a 64-bit
  // size_t the quotient for "e" is 15, so "15E" passes and "16E" is refused.
  if (*number > std::numeric_limits<std::size_t>::max() / factor) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(*number * factor);
}

namespace {

// Seconds as a plain decimal, such as 0, 2 or 0.5: no sign, no space, no
// "nan" or "inf".
std::optional<double> seconds_value(std::string_view text) {
  // Checked before from_chars, which by itself would take "-1", "1e5" and "nan". What passes here
  // but is no number, such as "." or "1.2.3", fails the test on error and stop below.
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  });
  double value = 0;
  const char* end = text.data() + text.size();
  if (!plain) return std::nullopt;
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// "OWNER/NUMBER" from what `--github` was given: that form, or a project's
// URL as a browser shows it (https://github.com/orgs/OWNER/projects/NUMBER,
// .../users/OWNER/projects/NUMBER, with anything after the number). NUMBER is
// a whole number from 1; OWNER a login (letters, digits, '-', '_', '.').
// Otherwise the usage message.
std::expected<std::string, std::string> github_project(std::string_view text) {
  const std::string usage =
      "--github takes OWNER/NUMBER, such as octo-org/5, or the project's URL "
      "(https://github.com/orgs/octo-org/projects/5)";
  std::string_view path = text;
  for (const std::string_view scheme : {"https://", "http://"}) {
    if (path.starts_with(scheme)) {
      path.remove_prefix(scheme.size());
      const std::size_t slash = path.find('/');
      // A URL that ends at its host leaves an empty path, which the search for the owner's end
      // then refuses.
      path = slash == path.npos ? std::string_view() : path.substr(slash + 1);
      for (const std::string_view kind : {"orgs/", "users/"}) {
        if (path.starts_with(kind)) path.remove_prefix(kind.size());
      }
      const std::size_t owner_end = path.find('/');
      if (owner_end == path.npos ||
          !path.substr(owner_end + 1).starts_with("projects/")) {
        return std::unexpected(usage);
      }
      const std::string_view owner = path.substr(0, owner_end);
      // The 9 is the length of "projects/". From "octo-org/projects/5/views/1" the owner ends at
      // 8, the number starts at 18, and cutting "5/views/1" at its first slash leaves "5".
      std::string_view number = path.substr(owner_end + 1 + 9);
      number = number.substr(0, number.find_first_of("/?#"));
      // The short form goes through the same checks as one typed that way. Neither part holds a
      // slash here, so the joined text cannot start with a scheme again and this recurses at most
      // once.
      return github_project(std::string(owner) + "/" + std::string(number));
    }
  }
  const std::size_t slash = path.find('/');
  // Exactly one slash with something on both sides; number.front() below relies on the number not
  // being empty.
  if (slash == 0 || slash == path.npos || slash + 1 == path.size() ||
      path.find('/', slash + 1) != path.npos) {
    return std::unexpected(usage);
  }
  const std::string_view owner = path.substr(0, slash);
  const std::string_view number = path.substr(slash + 1);
  const bool login = std::ranges::all_of(owner, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
  if (!login) {
    return std::unexpected("--github: " + quote_for_message(owner) +
                           " is not a GitHub login (letters, digits and -)");
  }
  // GitHub's project numbers are positive 32-bit integers.
  std::int32_t value = 0;
  const auto [end, failure] =
      std::from_chars(number.data(), number.data() + number.size(), value);
  // The signed type lets "-3" parse, so the lower bound refuses it. A leading zero is refused too,
  // which leaves a single spelling for each project.
  if (failure != std::errc() || end != number.data() + number.size() ||
      value < 1 || number.front() == '0') {
    return std::unexpected(
        "--github: the project number must be a whole "
        "number from 1 to 2147483647, not " +
        quote_for_message(number));
  }
  return std::string(owner) + "/" + std::to_string(value);
}

}  // namespace

ReportKind report_kind(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  if (lower == "json") return ReportKind::Json;
  if (lower == "text") return ReportKind::Text;
  if (lower == "markdown") return ReportKind::Markdown;
  // "auto" and any unknown word both end here, so a command has to restrict the words before
  // calling.
  return ReportKind::Auto;
}

std::expected<double, CommandLineExit> wait_lock_seconds(
    std::string_view text) {
  const auto seconds = seconds_value(text);
  // Only the upper bound needs a test: seconds_value takes no sign, so its result is never below
  // 0.
  if (!seconds || *seconds > MAX_WAIT_SECONDS) {
    return std::unexpected(
        usage_error("--wait-lock takes seconds from 0 to 86400, not " +
                    quote_for_message(text)));
  }
  return *seconds;
}

std::optional<double> number_within(std::string_view text, double least,
                                    double most) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The negated comparisons matter: from_chars reads "nan", for which value < least and value >
  // most would both be false and let it through.
  if (text.empty() || error != std::errc() || stop != end ||
      !(value >= least) || !(value <= most)) {
    return std::nullopt;
  }
  return value;
}

std::expected<std::chrono::milliseconds, CommandLineExit> seconds_option(
    std::string_view name, std::string_view text, double least, double most) {
  const auto seconds = number_within(text, least, most);
  if (!seconds) {
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", least, most);
    return std::unexpected(usage_error(std::string(name) +
                                       " takes seconds from " + range +
                                       ", not " + quote_for_message(text)));
  }
  // The cast drops what is below a millisecond: 1.5 gives 1500 ms, 0.0004 gives 0.
  return std::chrono::milliseconds(static_cast<long long>(*seconds * 1000));
}

std::expected<std::uint64_t, CommandLineExit> whole_option(
    std::string_view name, std::string_view text, std::uint64_t least,
    std::uint64_t most) {
  const auto count = whole_number(text);
  if (!count || *count < least || *count > most) {
    return std::unexpected(
        usage_error(std::string(name) + " takes a whole number from " +
                    std::to_string(least) + " to " + std::to_string(most) +
                    ", not " + quote_for_message(text)));
  }
  return *count;
}

std::optional<CommandLineExit> settle_github(std::string& project,
                                             std::string& endpoint) {
  // Both arguments are rewritten in place. The project is settled first, so a refused endpoint
  // leaves the project already in its OWNER/NUMBER form.
  auto checked = github_project(project);
  if (!checked) return usage_error(checked.error());
  project = std::move(*checked);
  // No URL holds a space or a control character; messages name the
  // endpoint, and one that carried an escape would drive the terminal.
  if (std::ranges::any_of(endpoint, [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters without the cast.
        return static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
      })) {
    return usage_error(
        "--github-endpoint takes a URL such as https://HOST/api, not " +
        quote_for_message(endpoint));
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  if (endpoint.ends_with("/graphql")) {
    endpoint.resize(endpoint.size() - std::string_view("/graphql").size());
  }
  return std::nullopt;
}

}  // namespace service::tools
