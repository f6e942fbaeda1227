// The table of recipient-ingest's cases, one file a command or feature
// (tool_cases_<feature>.cpp) adding its rows; tool_cases.cpp registers them
// all, each row the test recipient_ingest.<name> (see tool_case.hpp).
#pragma once

#include <span>
#include <vector>

#include "tool_case.hpp"

namespace service::tools::tool_test {

// Each row is a function of its own: one initialiser of them all took the
// compiler minutes under the sanitizers.
using MakeRow = ToolCase (*)();

// Appends the row each function makes.
void add_rows(std::vector<ToolCase>& rows, std::span<const MakeRow> makes);

// Appends the row once for each report form (json, text, markdown): "FORM"
// in its name, and each argument that is "FORM", become the form.
void add_in_each_report_form(std::vector<ToolCase>& rows, const ToolCase& row);

// The rows of each file, by what they run.
void add_run_cases(std::vector<ToolCase>& rows);
void add_inputs_cases(std::vector<ToolCase>& rows);
void add_reports_cases(std::vector<ToolCase>& rows);
void add_files_cases(std::vector<ToolCase>& rows);
void add_store_cases(std::vector<ToolCase>& rows);
void add_github_cases(std::vector<ToolCase>& rows);
void add_options_cases(std::vector<ToolCase>& rows);
void add_serve_cases(std::vector<ToolCase>& rows);

}  // namespace service::tools::tool_test
