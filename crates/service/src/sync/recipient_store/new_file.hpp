// A new file that appears whole or not at all: made under a temporary name
// beside its target, filled by the caller, then linked into place without
// replacing anything. Private to the store.
#pragma once

#include <expected>
#include <string>

namespace service::sync::recipient_store::detail {

// Makes an empty file (mode 0600) in the folder of `target`, under a name
// that starts with `target`'s and that no other call uses; its name, or the
// errno of the failure.
[[nodiscard]] std::expected<std::string, int> make_file_beside(
    const std::string& target);

// Syncs `made` to disk, links it as `target` (EEXIST when `target` exists:
// nothing is replaced), drops the temporary name and syncs the folder. The
// temporary name is gone afterwards, whatever the outcome.
[[nodiscard]] std::expected<void, int> place_file(const std::string& made,
                                                  const std::string& target);

// Removes `made` and the files SQLite may have left beside it.
void remove_made(const std::string& made);

}  // namespace service::sync::recipient_store::detail
