// The table of recipient-ingest's cases, one file a command or feature
// (tool_cases_<feature>.cpp) adding its rows; tool_cases.cpp registers them
// all, each row the test recipient_ingest.<name> (see tool_case.hpp).
#pragma once

#include <span>
#include <string_view>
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

// A command refused: status 2, nothing on standard output.
struct Refusal {
  std::string_view name;  // after the prefix the setup's name gives
  Texts args;
  std::string_view message;  // the whole of standard error
};

// `setup` (a name that prefixes the row's, the files, the preparation and
// what must be left) with the row's arguments, refused as the row says.
[[nodiscard]] ToolCase refused(ToolCase setup, const Refusal& row);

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
