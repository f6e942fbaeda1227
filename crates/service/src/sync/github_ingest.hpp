// The recipient-ingest module: fetch the rows of a table through a row
// source, turn them into recipients (or warnings), and compare them with the
// recipients known from the previous run.
//
// Include this header; each one below holds one concern.
#pragma once

#include "sync/github_ingest/changes.hpp"  // detect_changes, WATCHED_FIELDS
#include "sync/github_ingest/duplicate_keys.hpp"  // duplicate_keys
#include "sync/github_ingest/field_changes.hpp"   // field_changes
#include "sync/github_ingest/ingest.hpp"          // ingest_recipients
#include "sync/github_ingest/mapping.hpp"         // map_rows and its helpers
#include "sync/github_ingest/notices.hpp"         // table_notices, Notice
#include "sync/github_ingest/palette.hpp"         // purpose_color_hex
#include "sync/github_ingest/records.hpp"         // IngestRow, Recipient, ...
#include "sync/github_ingest/report.hpp"          // IngestReport, render_report
#include "sync/github_ingest/row_source.hpp"      // RowSource, SourceError
#include "sync/github_ingest/table.hpp"           // RowTable
#include "sync/github_ingest/table_mapping.hpp"   // map_table on threads
#include "sync/github_ingest/text.hpp"            // trim, quote_debug
