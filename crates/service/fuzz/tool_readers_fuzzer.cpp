// The tool's readers over arbitrary files: TSV, CSV and JSON Lines read into
// a table as a run reads them, and the snapshot reader. Whatever a successful
// run renders reads back as the same recipients; a failure is one bounded line
// that names the place ("FILE:LINE[:COLUMN]: ..."). The first byte picks the
// reader, the rest is the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "files/input_text.hpp"
#include "fuzz_input.hpp"
#include "readers/previous_recipients.hpp"
#include "readers/row_tables.hpp"
#include "sync/github_ingest/notices.hpp"
#include "sync/github_ingest/report.hpp"
#include "sync/github_ingest/table_mapping.hpp"

namespace {

namespace gi = service::sync::github_ingest;
namespace tools = service::tools;

// Past libFuzzer's usual lengths, so that a limit only stops what it must.
constexpr std::size_t INPUT_LIMIT = std::size_t{1} << 20;

// The rows go through a real path, as the tool reads them: a memory file,
// reopened by its /proc name on every read.
struct MemoryFile {
  int fd = ::memfd_create("rows", 0);
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  void hold(std::string_view bytes) const {
    FUZZ_CHECK(::ftruncate(fd, 0) == 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote =
          ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                   static_cast<off_t>(done));
      FUZZ_CHECK(wrote > 0);
      done += static_cast<std::size_t>(wrote);
    }
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One line, bounded, and "NAME:LINE[:COLUMN]: what" after NAME.
void check_message(std::string_view message, std::string_view name) {
  FUZZ_CHECK(message.find('\n') == std::string_view::npos);
  FUZZ_CHECK(message.find('\r') == std::string_view::npos);
  FUZZ_CHECK(message.size() < 2048);
  FUZZ_CHECK(message.starts_with(name));
  std::string_view rest = message.substr(name.size());
  FUZZ_CHECK(rest.starts_with(':'));
  rest.remove_prefix(1);
  FUZZ_CHECK(!rest.empty() && is_digit(rest.front()));
  while (!rest.empty() && is_digit(rest.front())) rest.remove_prefix(1);
  if (rest.starts_with(':') && rest.size() > 1 && is_digit(rest[1])) {
    rest.remove_prefix(1);
    while (!rest.empty() && is_digit(rest.front())) rest.remove_prefix(1);
  }
  FUZZ_CHECK(rest.starts_with(": "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  static const MemoryFile file;
  FUZZ_CHECK(file.fd >= 0);
  const std::uint8_t selector = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1),
                               size - 1);

  gi::IngestReport report;
  if (selector % 4 == 3) {
    const auto read = tools::parse_previous_recipients(
        tools::InputText::copy_of("snapshot.json", bytes));
    if (!read) {
      check_message(read.error(), "snapshot.json");
      return 0;
    }
    report.outcome.recipients = *read;
  } else {
    static constexpr std::string_view FORMATS[] = {"tsv", "csv", "jsonl"};
    const std::string_view format = FORMATS[selector % 4];
    // Bit 2 names the rows by a column, where the format has columns.
    std::optional<std::string> id_column;
    if ((selector & 4) != 0 && format != "jsonl") id_column = "Title";
    file.hold(bytes);
    const auto table = tools::read_row_table(
        format, file.path,
        {.id_column = id_column, .input_limit = INPUT_LIMIT});
    if (!table) {
      FUZZ_CHECK(table.error().failure == tools::ReadFailure::Broken);
      // The GitHub CLI's JSON is refused for what the file is, not a place
      // in it.
      const std::string refused =
          "recipient-ingest: " + file.path + " looks like the output of ";
      if (!table.error().message.starts_with(refused)) {
        check_message(table.error().message, file.path);
      }
      return 0;
    }
    // The run maps the table on several threads and takes the notices from
    // it: the mapping must be that of one thread.
    gi::MappedRows mapped = gi::map_table(*table, 3);
    FUZZ_CHECK(mapped == gi::map_rows(*table));
    (void)gi::table_notices(*table);
    gi::RecipientChanges changes = gi::detect_changes({}, mapped.recipients);
    report = gi::make_report({.recipients = std::move(mapped.recipients),
                              .warnings = std::move(mapped.warnings),
                              .changes = std::move(changes)},
                             {});
  }

  std::string document;
  gi::render_report(report, [&](std::string_view piece) { document += piece; });
  const auto back = tools::parse_previous_recipients(
      tools::InputText::copy_of("rendered.json", document));
  if (!back) std::fprintf(stderr, "%s\n", back.error().c_str());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == report.outcome.recipients);
  return 0;
}
