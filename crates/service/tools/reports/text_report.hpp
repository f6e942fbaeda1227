// The report for a person: plain text for a terminal, and Markdown tables for
// a pull-request comment or a CI job summary. The JSON document (report.hpp)
// stays the form for programs and snapshots.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "reports/ingest_report.hpp"

namespace service::tools {

// The summary line, then the new, changed (each watched field as
// "field: old → new"), also edited (the fields that are not watched, alike),
// removed and warned rows, the duplicate keys and the notices, each part left
// out when empty, and for a GitHub project a last line with what reading it
// cost. With `color`, headings and markers carry ANSI colours. A text that
// could disturb the layout or the terminal (control characters, spaces at
// either end, quotes) is shown quoted and escaped; an absent value as
// "(absent)".
[[nodiscard]] std::string render_text_report(const IngestReport& report,
                                             bool color);

// The same parts as Markdown tables. Cells are escaped so that no text can
// end a cell, a row or the table, or open a code span, a link or an HTML tag.
// A report pasted where others read it names the edited fields that are not
// watched without their values, unless `edited_values`.
[[nodiscard]] std::string render_markdown_report(const IngestReport& report,
                                                 bool edited_values = false);

}  // namespace service::tools
