// Notices: what the ingest accepts but a person most likely did not mean, such
// as a colour name outside the palette or a profile URL that is not a plain
// github.com/USER address. A notice only informs; it never changes a record.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/changes.hpp"
#include "sync/github_ingest/field_changes.hpp"
#include "sync/github_ingest/records.hpp"
#include "sync/github_ingest/table.hpp"

namespace service::sync::github_ingest {

enum class NoticeKind {
  PurposeColor,  // a "Purpose_color" name outside the palette
  ProfileUrl,    // a profile URL that is not a plain github.com/USER address
  RowNumberIds,  // ids are row numbers and some recipients changed only there
  UnreadableField,  // a GitHub field of a kind the source cannot read
  RenamedLogin,     // a removed key and a new one share a discord_user_id
};

struct Notice {
  NoticeKind kind{NoticeKind::PurposeColor};
  std::optional<std::string> row_id{};  // the row it is about, if one
  std::optional<std::string> key{};     // that row's recipient key
  std::optional<std::string> value{};   // the cell as stored
  std::string message{};                // one line for a person

  friend bool operator==(const Notice&, const Notice&) = default;
};

// "purpose_color", "profile_url", "row_number_ids", "unreadable_field",
// "renamed_login".
[[nodiscard]] std::string_view notice_kind_name(NoticeKind kind);

// Why `url` (a "github_profile_url" cell) is not a plain github.com/USER
// address, as the end of a sentence ("has a query after the user name"), or
// nothing when it is one. Letter case, spaces around it, an http(s) scheme
// and trailing slashes are all fine.
[[nodiscard]] std::optional<std::string> profile_url_problem(
    std::string_view url);

// The notices on the cells of `table`, in row order. Rows that give no
// recipient get none: their warning says enough.
[[nodiscard]] std::vector<Notice> table_notices(const RowTable& table);

// The notice that the GitHub project's field `field` is of a kind the
// source cannot read, so no row has a cell of it.
[[nodiscard]] Notice unreadable_field_notice(std::string_view field);

// The hint for runs whose row ids are row numbers: when some recipients
// changed in nothing but "source_row_id", re-ordering the rows is the likely
// cause, and a stable id column cures it.
[[nodiscard]] std::optional<Notice> row_number_hint(
    std::span<const FieldChange> field_changes);

// One notice per removed key whose last record's discord_user_id is that of
// a new key in `current` (a renamed GitHub login most likely: the person is
// the same, the profile URL is not), in the order of the removed keys. The
// notice's key is the new one, its value the removed one.
[[nodiscard]] std::vector<Notice> renamed_login_notices(
    std::span<const Recipient> previous, std::span<const Recipient> current,
    const RecipientChanges& changes);

}  // namespace service::sync::github_ingest
