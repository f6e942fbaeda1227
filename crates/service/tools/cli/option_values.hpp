// The values of options that more than one command takes, checked once
// CLI11 has parsed their texts: each refused with its option's name and what
// it takes, as a usage error.
//
// CLI11's own readers (CLI::Range, CLI::AsSizeValue) are not used for these:
// they read integers in base 0 ("010" as 8, "-1" wrapped to 2^64-1) and let
// NaN through a range, where each of these takes plain decimals only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.hpp"

namespace service::tools {

// What standard output or --output gets; Auto is Text on a terminal, else
// the JSON document.
enum class ReportKind { Auto, Json, Text, Markdown };

// --report's word (any letter case, one CLI11 has checked) as its kind.
[[nodiscard]] ReportKind report_kind(std::string_view name);

// --wait-lock's seconds: a plain decimal (digits and a point) from 0 to
// 86400, read alike by every command that takes it.
[[nodiscard]] std::expected<double, CommandLineExit> wait_lock_seconds(
    std::string_view text);

// `text` as a decimal number (a point and an exponent allowed) from `least`
// to `most`; otherwise "`name` takes seconds from `least` to `most`".
[[nodiscard]] std::expected<std::chrono::milliseconds, CommandLineExit>
seconds_option(std::string_view name, std::string_view text, double least,
               double most);

// `text` as digits alone, from `least` to `most`; otherwise "`name` takes a
// whole number from `least` to `most`".
[[nodiscard]] std::expected<std::uint64_t, CommandLineExit> whole_option(
    std::string_view name, std::string_view text, std::uint64_t least,
    std::uint64_t most);

// `text` as digits alone (a whole decimal number, nothing around it), or
// nothing; for an option whose message is its own.
[[nodiscard]] std::optional<std::uint64_t> whole_number(std::string_view text);

// `text` as a decimal number from `least` to `most`, or nothing.
[[nodiscard]] std::optional<double> number_within(std::string_view text,
                                                  double least, double most);

// "65536", "64KiB", "2 GB": a whole number of bytes, the suffix (any letter
// case, K to E, with or without "i" and "B") a power of 1024; nothing when
// it is not that or does not fit.
[[nodiscard]] std::optional<std::size_t> size_value(std::string_view text);

// --github and --github-endpoint as the GitHub source takes them: the
// project as OWNER/NUMBER (from that form or the project's URL), the
// endpoint as the API's root (a trailing /graphql dropped).
[[nodiscard]] std::optional<CommandLineExit> settle_github(
    std::string& project, std::string& endpoint);

}  // namespace service::tools
