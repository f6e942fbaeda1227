// The check that a TSV or CSV header can give keys at all: without a "Title"
// or "github_profile_url" column every row becomes a warning, and a snapshot
// written from that forgets every recipient.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace service::tools {

// Levenshtein distance between `a` and `b`, byte by byte: the closest of a
// set of names to one mistyped.
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);

// Edit distance between `a` and `b` after ASCII lower-casing and dropping
// spaces, so "GitHub Profile URL" is 2 from "github_profile_url".
[[nodiscard]] std::size_t column_distance(std::string_view a,
                                          std::string_view b);

// Nothing when `header` names "Title" or "github_profile_url"; otherwise what
// is wrong: the columns found and, for each of the two, the closest of them.
[[nodiscard]] std::optional<std::string> missing_key_columns(
    std::span<const std::string> header);

}  // namespace service::tools
