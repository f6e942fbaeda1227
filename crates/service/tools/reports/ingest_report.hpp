// The run's report and its notices are the ingest module's; the tool's code
// names them as its own.
#pragma once

#include "sync/github_ingest/notices.hpp"
#include "sync/github_ingest/report.hpp"

namespace service::tools {

using sync::github_ingest::DuplicateKey;
using sync::github_ingest::EditedField;
using sync::github_ingest::FieldChange;
using sync::github_ingest::IngestReport;
using sync::github_ingest::Notice;
using sync::github_ingest::NoticeKind;
using sync::github_ingest::SourceFigures;

using sync::github_ingest::edited_fields;
using sync::github_ingest::make_report;
using sync::github_ingest::notice_kind_name;
using sync::github_ingest::profile_url_problem;
using sync::github_ingest::renamed_login_notices;
using sync::github_ingest::render_report;
using sync::github_ingest::row_number_hint;
using sync::github_ingest::run_summary_line;
using sync::github_ingest::source_line;
using sync::github_ingest::summary_line;
using sync::github_ingest::table_notices;
using sync::github_ingest::unreadable_field_notice;

}  // namespace service::tools
