// The fixed palette that turns a purpose colour name into a colour text.
// Constants and a pure lookup; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace service::sync::github_ingest {

// One colour of the palette: an upper-case name and its "#rrggbb" text.
struct PurposeColorEntry {
  std::string_view name;
  std::string_view color;
};

inline constexpr std::array<PurposeColorEntry, 8> PURPOSE_COLOR_PALETTE{{
    {"BLUE", "#4a7cff"},
    {"GREEN", "#4caf50"},
    {"YELLOW", "#f0c030"},
    {"ORANGE", "#f0a030"},
    {"RED", "#e05050"},
    {"PINK", "#e060a0"},
    {"PURPLE", "#9060e0"},
    {"GRAY", "#8a92a8"},
}};

// The colour of every name outside the palette, and of a missing one.
inline constexpr std::string_view DEFAULT_PURPOSE_COLOR = "#ffffff";

// The colour of the entry whose name equals `name` byte for byte (no
// trimming, no case folding), else DEFAULT_PURPOSE_COLOR. The result refers
// to a constant; nothing is allocated.
[[nodiscard]] std::string_view purpose_color_hex(
    std::string_view name) noexcept;

}  // namespace service::sync::github_ingest
