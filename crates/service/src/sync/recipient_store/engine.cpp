// What every engine refuses alike: a value with a NUL character.
#include "sync/recipient_store/engine.hpp"

namespace service::sync::recipient_store::detail {
namespace {

// Searches the whole view by its length, so a NUL in the middle is found where a C string function
// would stop.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}
// An absent text counts as having none.
bool has_nul_optional(const std::optional<std::string>& text) {
  return text && has_nul(std::string_view(*text));
}

// The name of the first field of `record` that holds a NUL; empty if none.
std::string_view field_with_nul(const Recipient& record) {
  // The fields are listed by hand, so a text field added to Recipient needs a line here or its
  // NULs go unnoticed. The names returned are literals, so the view stays valid after the call.
  if (has_nul(record.source_row_id)) return "source_row_id";
  if (has_nul(record.recipient_key)) return "recipient_key";
  if (has_nul_optional(record.discord_username)) return "discord_username";
  if (has_nul_optional(record.discord_user_id)) return "discord_user_id";
  if (has_nul_optional(record.avatar_hash)) return "avatar_hash";
  if (has_nul_optional(record.avatar_gh_sha)) return "avatar_gh_sha";
  if (has_nul_optional(record.shopify_profile_url))
    return "shopify_profile_url";
  if (has_nul_optional(record.purpose)) return "purpose";
  if (has_nul_optional(record.purpose_color)) return "purpose_color";
  if (has_nul_optional(record.vision_rx_od)) return "vision_rx_od";
  if (has_nul_optional(record.vision_rx_os)) return "vision_rx_os";
  for (const std::string& name : record.product_names) {
    if (has_nul(name)) return "product_names";
  }
  for (const std::string& url : record.product_shopify_urls) {
    if (has_nul(url)) return "product_shopify_urls";
  }
  return {};
}

}  // namespace

// Stops at the first NUL found, looking through the records, then the item times, then the run's
// source. It only reads its arguments, and its message says nothing was applied, so it has to be
// called before the first write.
std::expected<void, StoreError> refuse_nul(const Engine& engine,
                                           std::span<const Recipient> records,
                                           std::span<const ItemTime> times,
                                           const RunInfo* run) {
  const auto refused = [&](std::string_view what) {
    return std::unexpected(engine.error(
        StoreErrorKind::InvalidArgument,
        std::string(what) +
            " holds a NUL character (U+0000), which the store does not "
            "keep; nothing was applied"));
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view field = field_with_nul(records[i]);
    // An empty name can stand for a clean record because no field's name is empty.
    if (field.empty()) continue;
    // The key itself may hold the NUL: the record is named by its place.
    return refused("the " + std::string(field) + " of record " +
                   std::to_string(i + 1) + " of the run");
  }
  for (const ItemTime& time : times) {
    if (has_nul(time.item_id) || has_nul(time.updated_at)) {
      return refused("an item time");
    }
  }
  // The run may be null, for a caller that has none to check.
  if (run != nullptr && has_nul(run->source))
    return refused("the run's source");
  return {};
}

}  // namespace service::sync::recipient_store::detail
