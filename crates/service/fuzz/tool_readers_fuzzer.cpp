// The tool's readers over arbitrary files: TSV, CSV and JSON Lines through
// the file row source, and the snapshot reader. Whatever a successful run
// renders reads back as the same recipients; a failure is one bounded line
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

#include "readers/export_file.hpp"
#include "fuzz_input.hpp"
#include "files/input_text.hpp"
#include "reports/notices.hpp"
#include "readers/previous_recipients.hpp"
#include "reports/report.hpp"
#include "run/table_mapping.hpp"

namespace {

namespace gi = service::sync::github_ingest;
namespace tools = service::tools;

// Past libFuzzer's usual lengths, so that a limit only stops what it must.
constexpr std::size_t INPUT_LIMIT = std::size_t{1} << 20;

// The rows go through a real path, as the tool reads them: a memory file,
// reopened by its /proc name on every fetch.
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

  tools::IngestReport report;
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
    tools::FileRowSource source(id_column, INPUT_LIMIT);
    auto outcome =
        gi::ingest_recipients(source, {std::string(format), file.path}, {});
    if (!outcome) {
      const auto* transport = std::get_if<gi::Transport>(&outcome.error());
      FUZZ_CHECK(transport != nullptr);
      check_message(transport->message, file.path);
      return 0;
    }
    // The tool's own path maps the table and takes the notices from it:
    // the same results as through the rows.
    const auto table =
        tools::read_row_table(format, file.path, id_column, INPUT_LIMIT);
    FUZZ_CHECK(table.has_value());
    const gi::MappedRows mapped = tools::map_table(*table, 3);
    FUZZ_CHECK(mapped.recipients == outcome->recipients);
    FUZZ_CHECK(mapped.warnings == outcome->warnings);
    FUZZ_CHECK(tools::table_notices(*table) ==
               tools::row_notices(tools::rows_of(*table)));
    report = tools::make_report(std::move(*outcome), {});
  }

  std::string document;
  tools::render_report(report,
                       [&](std::string_view piece) { document += piece; });
  const auto back = tools::parse_previous_recipients(
      tools::InputText::copy_of("rendered.json", document));
  if (!back) std::fprintf(stderr, "%s\n", back.error().c_str());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == report.outcome.recipients);
  return 0;
}
