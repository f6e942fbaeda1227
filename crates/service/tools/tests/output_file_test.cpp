// The document writer's temporary files, looked at while they are written:
// they have no name until the rename, so a run killed meanwhile leaves
// nothing behind, and a run that gives up leaves the old files as they were.
#include "files/output_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using service::tools::DocumentWriter;
using service::tools::snapshot_path;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives the entries in no fixed order, so they are sorted to compare with a
  // literal list.
  std::ranges::sort(names);
  return names;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool has_unnamed_files(const fs::path& folder) {
  // O_TMPFILE makes a file without a directory entry, which vanishes on close, so the probe leaves
  // nothing behind. Support depends on the file system, hence the question is put to the test's
  // own folder.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class DocumentWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(testing::TempDir()) /
              ("document_writer_" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    if (!has_unnamed_files(folder_)) {
      // A skip in SetUp keeps the test body from running, but TearDown still removes the folder.
      GTEST_SKIP() << "no O_TMPFILE on this file system";
    }
    // The old texts show later whether a run replaced the files, and having both names in place
    // keeps the expected listing the same throughout.
    std::ofstream(folder_ / "snap.json") << "old snapshot";
    std::ofstream(folder_ / "out.json") << "old output";
  }
  void TearDown() override { fs::remove_all(folder_); }

  [[nodiscard]] auto open() const {
    return DocumentWriter::open(
        (folder_ / "out.json").string(),
        snapshot_path((folder_ / "snap.json").string()).value());
  }

  fs::path folder_;
};

TEST_F(DocumentWriterTest, TemporaryFilesHaveNoNameUntilTheRename) {
  const std::vector<std::string> files{"out.json", "snap.json"};
  {
    // This writer is destroyed at the end of the block without a call to finish, which is how a
    // run gives up.
    auto abandoned = open();
    ASSERT_TRUE(abandoned) << abandoned.error();
    abandoned->write("half a document");
    // A temporary file with a name would show here as an extra entry.
    EXPECT_EQ(names_in(folder_), files);
  }
  EXPECT_EQ(names_in(folder_), files);
  EXPECT_EQ(contents(folder_ / "snap.json"), "old snapshot");
  EXPECT_EQ(contents(folder_ / "out.json"), "old output");

  auto writer = open();
  ASSERT_TRUE(writer) << writer.error();
  writer->write("{}\n");
  EXPECT_EQ(names_in(folder_), files);
  // Only after finish do both names lead to the new document, the same text in each.
  ASSERT_TRUE(writer->finish());
  EXPECT_EQ(names_in(folder_), files);
  EXPECT_EQ(contents(folder_ / "snap.json"), "{}\n");
  EXPECT_EQ(contents(folder_ / "out.json"), "{}\n");
}

// Flushed and never replaced (the run's commit failed): both files stay as
// they were, and the temporary files go with the writer.
TEST_F(DocumentWriterTest, AFlushReplacesNothing) {
  {
    auto writer = open();
    ASSERT_TRUE(writer) << writer.error();
    writer->write("{}\n");
    ASSERT_TRUE(writer->flush());
    EXPECT_EQ(contents(folder_ / "snap.json"), "old snapshot");
    EXPECT_EQ(contents(folder_ / "out.json"), "old output");
  }
  EXPECT_EQ(names_in(folder_),
            (std::vector<std::string>{"out.json", "snap.json"}));
  EXPECT_EQ(contents(folder_ / "snap.json"), "old snapshot");
  EXPECT_EQ(contents(folder_ / "out.json"), "old output");
}

// A SQLite database is never replaced, whichever path leads the writer to
// it: checked where the file is replaced, past the command line's checks.
TEST_F(DocumentWriterTest, NeverReplacesASqliteDatabase) {
  const std::string database = std::string("SQLite format 3\0", 16) + "pages";
  // Each in turn is the database.
  for (const std::string name : {"out.json", "snap.json"}) {
    SCOPED_TRACE(name);
    std::ofstream(folder_ / name, std::ios::binary | std::ios::trunc)
        << database;
    auto writer = open();
    ASSERT_FALSE(writer);
    EXPECT_TRUE(writer.error().ends_with(
        name + ": a SQLite database, which the tool never writes over"))
        << writer.error();
    EXPECT_EQ(contents(folder_ / name), database);
    std::ofstream(folder_ / name, std::ios::trunc) << "old";
  }
}

}  // namespace
