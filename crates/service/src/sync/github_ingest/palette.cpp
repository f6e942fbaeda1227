/*
 * Scans the palette linearly: "RED" gives "#e05050", while "red" matches no entry and gives
 * "#ffffff".
 */
#include "sync/github_ingest/palette.hpp"

namespace service::sync::github_ingest {

std::string_view purpose_color_hex(std::string_view name) noexcept {
  for (const PurposeColorEntry& entry : PURPOSE_COLOR_PALETTE) {
    if (entry.name == name) return entry.color;
  }
  return DEFAULT_PURPOSE_COLOR;
}

}  // namespace service::sync::github_ingest
