// g++ 12 warns of an uninitialised std::function inside std::regex when it
// optimises under the sanitizers; the warning is about the library's code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "tool_case.hpp"

#include <glob.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>

#include "run_command.hpp"

namespace service::tools::tool_test {
namespace {

namespace fs = std::filesystem;

// Tries the program in each folder of PATH in turn, and in /usr/bin and /bin if PATH is not set at
// all.
bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path == nullptr ? "/usr/bin:/bin" : path;
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const fs::path candidate =
        fs::path(folders.substr(0, colon)) / fs::path(program);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    // The last folder has no colon after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return false;
}

// Gives nullopt if the file cannot be opened, which callers report as missing. An empty file gives
// an empty string instead, so the two stay distinct.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line as it can be read in a failure: control characters spelled out.
std::string visible(std::string_view line) {
  std::string result;
  for (const char c : line) {
    // Where char is signed, the bytes of a UTF-8 character are negative and would pass the test
    // for < 0x20. As unsigned values they are 0x80 or more and stand as they are.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      result += "\\t";
    } else if (c == '\r') {
      result += "\\r";
    } else if (c == '\033') {
      result += "\\e";
    } else if (byte < 0x20 || byte == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", byte);
      result += code;
    } else {
      result += c;
    }
  }
  return result;
}

// Splits at line feeds and makes each line visible. "a\nb" gives "a" and "b  (no line end)", so a
// missing last line end shows up as a difference in line_diff; an empty text gives no lines.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(visible(text) + "  (no line end)");
      break;
    }
    lines.push_back(visible(text.substr(0, end)));
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string shown(std::string_view text) {
  if (text.empty()) return "  (empty)\n";
  std::string result;
  for (const std::string& line : lines_of(text)) result += "  | " + line + '\n';
  return result;
}

// The lines that differ, as "- expected" and "+ actual", with two lines of
// context around each change (a longest common subsequence of lines).
std::string line_diff(std::string_view expected, std::string_view actual) {
  const std::vector<std::string> a = lines_of(expected);
  const std::vector<std::string> b = lines_of(actual);
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // The table below needs a count for each pair of lines, so its size grows with n * m. Two texts
  // of 2000 lines each are still compared; beyond that product both are shown whole.
  if (n * m > 4'000'000) {
    return "expected:\n" + shown(expected) + "actual:\n" + shown(actual);
  }
  // at(i, j) is the length of the longest common subsequence of a from line i and b from line j.
  // The extra row and column stand for an empty rest and stay 0.
  std::vector<std::size_t> common((n + 1) * (m + 1), 0);
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& {
    return common[i * (m + 1) + j];
  };
  // Filled from the end, since each count depends on those at i + 1 and j + 1. Testing before the
  // decrement lets the unsigned index reach 0 without wrapping.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1
                              : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<std::pair<char, std::string>> edits;
  std::size_t i = 0;
  std::size_t j = 0;
  // Walks forward from the start, dropping the line whose loss keeps the longer common rest. On a
  // tie the expected line goes first: "x, y" against "x, z" gives " x", "-y", "+z".
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      edits.emplace_back(' ', a[i++]);
      ++j;
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      edits.emplace_back('-', a[i++]);
    } else {
      edits.emplace_back('+', b[j++]);
    }
  }
  constexpr std::size_t CONTEXT = 2;
  // Marks each edit that lies within CONTEXT places of a change. A change at k = 5 marks 3 to 7;
  // at k = 1 the start is held at 0, as the unsigned subtraction would wrap.
  std::vector<bool> near(edits.size(), false);
  for (std::size_t k = 0; k < edits.size(); ++k) {
    if (edits[k].first == ' ') continue;
    const std::size_t from = k < CONTEXT ? 0 : k - CONTEXT;
    const std::size_t to = std::min(edits.size(), k + CONTEXT + 1);
    for (std::size_t q = from; q < to; ++q) near[q] = true;
  }
  std::string result;
  // Remembers that edits were left out since the last one shown, so that a run of them, however
  // long, becomes a single "..." line.
  bool skipped = false;
  for (std::size_t k = 0; k < edits.size(); ++k) {
    if (!near[k]) {
      skipped = true;
      continue;
    }
    if (skipped) result += "  ...\n";
    skipped = false;
    result += edits[k].first;
    result += ' ';
    result += edits[k].second;
    result += '\n';
  }
  // A run left out at the very end has no later line to announce it.
  if (skipped) result += "  ...\n";
  return result;
}

// Searches anywhere in the text, so a pattern that must cover the start or the end needs its own
// anchors. A malformed pattern makes std::regex throw.
bool pattern_found(std::string_view pattern, const std::string& text) {
  return std::regex_search(text, std::regex(pattern.begin(), pattern.end()));
}

// Applies the checks in order and goes on after a failed one, so a single run shows each check
// that fails. With no checks the stream is not looked at; to demand silence, a row needs an Is
// check with an empty text.
void expect_text(std::string_view stream, const std::string& text,
                 const std::vector<Check>& checks) {
  for (const Check& check : checks) {
    switch (check.kind) {
      case Check::Kind::Is:
        if (text != check.text) {
          ADD_FAILURE() << stream << " differs (- expected, + actual):\n"
                        << line_diff(check.text, text);
        }
        break;
      case Check::Kind::Starts:
        if (!text.starts_with(check.text)) {
          ADD_FAILURE() << stream << " does not start with:\n"
                        << shown(check.text) << "it is:\n"
                        << shown(text);
        }
        break;
      case Check::Kind::Ends:
        if (!text.ends_with(check.text)) {
          ADD_FAILURE() << stream << " does not end with:\n"
                        << shown(check.text) << "it is:\n"
                        << shown(text);
        }
        break;
      case Check::Kind::Has:
        if (text.find(check.text) == std::string::npos) {
          ADD_FAILURE() << stream << " lacks:\n"
                        << shown(check.text) << "it is:\n"
                        << shown(text);
        }
        break;
      case Check::Kind::Lacks:
        if (text.find(check.text) != std::string::npos) {
          ADD_FAILURE() << stream << " has what it must not:\n"
                        << shown(check.text) << "it is:\n"
                        << shown(text);
        }
        break;
      case Check::Kind::Like:
        if (!pattern_found(check.text, text)) {
          ADD_FAILURE() << stream << " does not match /" << visible(check.text)
                        << "/; it is:\n"
                        << shown(text);
        }
        break;
      case Check::Kind::Unlike:
        if (pattern_found(check.text, text)) {
          ADD_FAILURE() << stream << " matches /" << visible(check.text)
                        << "/, which it must not; it is:\n"
                        << shown(text);
        }
        break;
    }
  }
}

// Expands a wildcard pattern inside the folder and gives the names relative to it; no match gives
// an empty list.
std::vector<std::string> matches(const fs::path& folder,
                                 std::string_view pattern) {
  const std::string full = (folder / pattern).string();
  glob_t found{};
  std::vector<std::string> names;
  // GLOB_PERIOD: a leading dot is no reason to miss a stray file.
  if (::glob(full.c_str(), GLOB_PERIOD, nullptr, &found) == 0) {
    for (std::size_t k = 0; k < found.gl_pathc; ++k) {
      names.push_back(fs::path(found.gl_pathv[k]).lexically_relative(folder));
    }
  }
  ::globfree(&found);
  return names;
}

// Gives the permission bits in octal without the file type, keeping setuid, setgid and sticky:
// 0100644 becomes "644". lstat looks at a symbolic link itself, not its target. "(missing)" equals
// no octal mode, so the comparison in run_tool_case fails and shows it.
std::string mode_of(const fs::path& path) {
  struct stat about {};
  if (::lstat(path.c_str(), &about) != 0) return "(missing)";
  char text[16];
  std::snprintf(text, sizeof text, "%o", about.st_mode & 07777U);
  return text;
}

// Gives "user:group" for the path itself, without following a symbolic link. An id that has no
// name in the system's database appears as its number, so a row can expect "1234:1234".
std::string owner_of(const fs::path& path) {
  struct stat about {};
  if (::lstat(path.c_str(), &about) != 0) return "(missing)";
  const passwd* user = ::getpwuid(about.st_uid);
  const group* team = ::getgrgid(about.st_gid);
  return (user ? std::string(user->pw_name) : std::to_string(about.st_uid)) +
         ":" +
         (team ? std::string(team->gr_name) : std::to_string(about.st_gid));
}

// The environment of a command: this process's, less what is unset, plus
// what is set (a later NAME=value wins).
std::vector<std::string> environment_of(const Texts& unset,
                                        const std::vector<std::string>& set) {
  // Keyed by name, so that each variable occurs once in the result. The steps below must keep
  // their order: a name that is both unset and set ends up set.
  std::map<std::string, std::string> names;
  for (const std::string& entry : inherited_environment()) {
    const std::size_t equals = entry.find('=');
    names[entry.substr(0, equals)] = entry;
  }
  for (const std::string_view name : unset) names.erase(std::string(name));
  for (const std::string& entry : set) {
    names[entry.substr(0, entry.find('='))] = entry;
  }
  std::vector<std::string> result;
  result.reserve(names.size());
  for (auto& [name, entry] : names) result.push_back(std::move(entry));
  return result;
}

// The variables through which a row's shell text and its preparation reach the tool and the
// folders, whose paths are known only at run time.
std::vector<std::string> shell_names(const Places& places) {
  return {"TOOL=" + places.tool, "EXAMPLES=" + places.examples,
          "BENCH=" + places.bench, "MANUAL=" + places.manual};
}

// Puts a word in single quotes unless it consists of harmless characters only. An empty word
// becomes '' so that it remains to be seen as an argument.
std::string quoted(std::string_view word) {
  const bool plain =
      !word.empty() && word.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY"
                           "Z0123456789-_./:=%@,+") == std::string::npos;
  if (plain) return std::string(word);
  std::string result = "'";
  for (const char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'') {
      result += "'\\''";
    } else {
      result += c;
    }
  }
  // Control characters are spelled out last, to keep the command on one line; a line feed reads
  // \x0a and is no longer the byte that was passed.
  return visible(result + "'");
}

// The command as a person would type it, for a failure's first line.
std::string command_line(const ToolCase& row) {
  std::string line = "$ ";
  for (const std::string_view name : row.unset_env) {
    line += "unset " + std::string(name) + "; ";
  }
  for (const std::string_view entry : row.set_env) line += quoted(entry) + ' ';
  // Shell text is shown without quoting, since it is already in the form bash receives.
  if (!row.shell.empty()) return line + visible(row.shell);
  line += "recipient-ingest";
  for (const std::string_view word : row.args) line += ' ' + quoted(word);
  if (!row.input.empty()) line += " < " + std::string(row.input);
  return line;
}

// Copies what the row names into the folder; false, with a failure, if a
// file is missing (a typo in the table, not a fault of the tool).
bool copy_files(const ToolCase& row, const Places& places,
                const fs::path& folder) {
  // Each source lands directly in the folder under its last name, whatever subfolder it came from.
  // If two share that name, the later one replaces the earlier.
  for (const std::string_view name : row.files) {
    std::vector<fs::path> sources;
    // Must be tested before the "data/" prefix, which it also has; otherwise a file called "*"
    // would be looked for. Subfolders of the data folder are passed over.
    if (name == "data/*") {
      for (const fs::directory_entry& entry :
           fs::directory_iterator(places.data)) {
        if (entry.is_regular_file()) sources.push_back(entry.path());
      }
    } else if (name.starts_with("data/")) {
      sources.push_back(fs::path(places.data) / name.substr(5));
    } else if (name.starts_with("examples/")) {
      sources.push_back(fs::path(places.examples) / name.substr(9));
    } else {
      ADD_FAILURE() << "files: " << name
                    << " names neither data/ nor examples/";
      return false;
    }
    for (const fs::path& source : sources) {
      // With an error code the copy reports a problem instead of throwing, so the failure can name
      // the source.
      std::error_code error;
      fs::copy_file(source, folder / source.filename(),
                    fs::copy_options::overwrite_existing, error);
      if (error) {
        ADD_FAILURE() << "cannot copy " << source << ": " << error.message();
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// Runs one row: decides whether it can run here, fills a fresh folder, prepares it, records the
// files to be kept, runs the command and then checks what it left. The skips and the ASSERT return
// from this function at once; the checks after the run do not, so one run reports as many
// differences as it finds.
void run_tool_case(const ToolCase& row, const Places& places) {
  for (const std::string_view program : row.needs) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
  }
  if (row.plain_build_only && places.sanitized) {
    GTEST_SKIP() << "the sanitizers reserve more address space than this "
                    "case allows";
  }
  if (!row.owners.empty() && ::geteuid() != 0) {
    GTEST_SKIP() << "not running as root, files cannot be given to others";
  }
  // The counterpart of the owners test above: one needs root, the other needs not to be root, so a
  // row that has both is skipped for any user.
  if (!row.unreadable.empty() && ::geteuid() == 0) {
    GTEST_SKIP() << "running as root, a file's mode does not stop reading it";
  }

  // The row's name is its folder's name, so names must differ between rows that may run at the
  // same time. Removing the folder first clears what an earlier failed run left there.
  const fs::path folder = fs::path(places.work) / row.name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  SCOPED_TRACE(command_line(row) + "\n  in " + folder.string());
  if (!copy_files(row, places, folder)) return;
  if (!row.unreadable.empty()) {
    // Replaces the whole mode, leaving 0200, so the owner can no longer read the file. It has to
    // follow the copying, which creates the file.
    fs::permissions(folder / row.unreadable, fs::perms::owner_write);
  }

  // The preparation gets the shell names but not the row's own set_env and unset_env, which apply
  // to the tested command alone.
  const std::vector<std::string> shell_environment =
      environment_of({}, shell_names(places));
  if (!row.prepare.empty()) {
    const Finished prepared =
        run_command({.argv = {"bash", "-c", std::string(row.prepare)},
                     .environment = shell_environment,
                     .folder = folder});
    ASSERT_EQ(prepared.status, 0) << "preparing failed: " << row.prepare << "\n"
                                  << shown(prepared.out + prepared.err);
  }
  // Read after the preparation and before the command, so that files written by the preparation
  // can be kept ones too.
  std::map<std::string_view, std::optional<std::string>> kept;
  for (const std::string_view name : row.keep) {
    kept[name] = read_file(folder / name);
  }

  Command command{.folder = folder};
  if (row.shell.empty()) {
    // Without shell text the tool is started directly, so its arguments reach it as written, with
    // no expansion or splitting by a shell.
    command.argv = {places.tool};
    command.argv.insert(command.argv.end(), row.args.begin(), row.args.end());
    command.environment = environment_of(
        row.unset_env,
        std::vector<std::string>(row.set_env.begin(), row.set_env.end()));
  } else {
    command.argv = {"bash", "-c", std::string(row.shell)};
    // The row's settings come after the shell names and therefore win over them. Unsetting TOOL or
    // another of these names has no effect, as they are set again afterwards.
    std::vector<std::string> set = shell_names(places);
    set.insert(set.end(), row.set_env.begin(), row.set_env.end());
    command.environment = environment_of(row.unset_env, set);
  }
  // The input is named relative to the case's folder, so it must have been copied or prepared
  // there.
  if (!row.input.empty()) command.input = folder / row.input;
  const Finished run = run_command(command);

  // A command that ran out of time still has its status and output checked below, which shows how
  // far it got.
  EXPECT_FALSE(run.timed_out)
      << "killed after " << command.limit.count() << " s";
  EXPECT_EQ(run.status, row.status) << "the exit status; standard output:\n"
                                    << shown(run.out) << "standard error:\n"
                                    << shown(run.err);
  expect_text("standard output", run.out, row.out);
  expect_text("standard error", run.err, row.err);

  // A kept file that was absent beforehand is a failure as well; otherwise a misspelt name in the
  // row would pass unnoticed.
  for (const auto& [name, before] : kept) {
    const std::optional<std::string> after = read_file(folder / name);
    if (!before) {
      ADD_FAILURE() << name << " was to be kept, and was not there";
    } else if (!after) {
      ADD_FAILURE() << name << " was to be kept, and is gone";
    } else if (*after != *before) {
      ADD_FAILURE() << name << " was changed (- before, + after):\n"
                    << line_diff(*before, *after);
    }
  }
  for (const std::string_view name : row.present) {
    // exists follows symbolic links, so a link whose target is gone counts as gone, whereas the
    // mode and owner checks below look at the link itself.
    EXPECT_TRUE(fs::exists(folder / name)) << name << " is gone";
  }
  for (const auto& [name, expected] : row.modes) {
    EXPECT_EQ(mode_of(folder / name), expected) << "the mode of " << name;
  }
  for (const auto& [name, expected] : row.owners) {
    EXPECT_EQ(owner_of(folder / name), expected) << "the owner of " << name;
  }
  for (const auto& [left, right] : row.same) {
    const std::optional<std::string> got = read_file(folder / left);
    const std::optional<std::string> want = read_file(folder / right);
    if (!got || !want) {
      // If the left file was read, the right one must be the missing one; if both are missing, the
      // left is named.
      ADD_FAILURE() << (got ? right : left) << " is missing, so " << left
                    << " and " << right << " cannot be compared";
    } else if (*got != *want) {
      // The right file is passed as the expected text, so "-" marks its lines and "+" those of the
      // left.
      ADD_FAILURE() << left << " differs from " << right << " (- " << right
                    << ", + " << left << "):\n"
                    << line_diff(*want, *got);
    }
  }
  // Each pattern may match several files; they are listed together in one failure.
  for (const std::string_view pattern : row.absent) {
    const std::vector<std::string> found = matches(folder, pattern);
    if (!found.empty()) {
      std::string names;
      for (const std::string& name : found) names += "  " + name + '\n';
      ADD_FAILURE() << "files that must not be there (" << pattern << "):\n"
                    << names;
    }
  }
  // A passing case leaves nothing behind; a failing one its folder, to look.
  if (!::testing::Test::HasFailure()) fs::remove_all(folder);
}

}  // namespace service::tools::tool_test
