// Notices: what the ingest accepts but a person most likely did not mean, such
// as a colour name outside the palette or a profile URL that is not a plain
// github.com/USER address. A notice only informs; it never changes a record.
//
// Plain values and pure functions, but for NoticingRowSource, which serves
// one thread at a time.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/github_ingest/field_changes.hpp"
#include "sync/github_ingest/ingest.hpp"
#include "sync/github_ingest/records.hpp"
#include "sync/github_ingest/row_source.hpp"
#include "sync/github_ingest/table.hpp"

namespace service::tools {

using sync::github_ingest::FieldChange;

enum class NoticeKind {
  PurposeColor,  // a "Purpose_color" name outside the palette
  ProfileUrl,    // a profile URL that is not a plain github.com/USER address
  RowNumberIds,  // ids are row numbers and some recipients changed only there
  UnreadableField,  // a GitHub field of a kind the source cannot read
};

struct Notice {
  NoticeKind kind{NoticeKind::PurposeColor};
  std::optional<std::string> row_id{};  // the row it is about, if one
  std::optional<std::string> key{};     // that row's recipient key
  std::optional<std::string> value{};   // the cell as stored
  std::string message{};                // one line for a person

  friend bool operator==(const Notice&, const Notice&) = default;
};

// "purpose_color", "profile_url", "row_number_ids", "unreadable_field".
[[nodiscard]] std::string_view notice_kind_name(NoticeKind kind);

// Why `url` (a "github_profile_url" cell) is not a plain github.com/USER
// address, as the end of a sentence ("has a query after the user name"), or
// nothing when it is one. Letter case, spaces around it, an http(s) scheme
// and trailing slashes are all fine.
[[nodiscard]] std::optional<std::string> profile_url_problem(
    std::string_view url);

// The notices on the cells of `rows`, in row order. Rows that give no
// recipient get none: their warning says enough.
[[nodiscard]] std::vector<Notice> row_notices(
    std::span<const sync::github_ingest::IngestRow> rows);

// The same notices on the rows of `table`.
[[nodiscard]] std::vector<Notice> table_notices(
    const sync::github_ingest::RowTable& table);

// The hint for runs whose row ids are row numbers: when some recipients
// changed in nothing but "source_row_id", re-ordering the rows is the likely
// cause, and a stable id column cures it.
[[nodiscard]] std::optional<Notice> row_number_hint(
    std::span<const FieldChange> field_changes);

// Hands on the rows of another source and collects their notices, since the
// ingest keeps no row once it has mapped them.
class NoticingRowSource final : public sync::github_ingest::FetchOnlyRowSource {
 public:
  // Borrows `inner` for the life of this source.
  NoticingRowSource(sync::github_ingest::RowSource& inner,
                    std::string source_name);

  [[nodiscard]] std::expected<std::vector<sync::github_ingest::IngestRow>,
                              sync::github_ingest::SourceError>
  fetch_rows(std::string_view first, std::string_view second) override;

  // The notices of the last fetch.
  [[nodiscard]] std::vector<Notice> take_notices();

 private:
  sync::github_ingest::RowSource* inner_;
  std::vector<Notice> notices_;
};

// An ingest's outcome, with the notices of the rows it mapped.
struct NoticedOutcome {
  sync::github_ingest::IngestOutcome outcome{};
  std::vector<Notice> notices{};
};

// `ingest_recipients` over `source` through a NoticingRowSource.
[[nodiscard]] std::expected<NoticedOutcome, sync::github_ingest::SourceError>
ingest_noticing(sync::github_ingest::RowSource& source,
                const sync::github_ingest::SourceKeyPair& key_pair,
                std::span<const sync::github_ingest::Recipient> previous);

}  // namespace service::tools
