/*
 * Tests the file layer against a fresh TempDir for each test, reading results back with the
 * support helpers read_file and whole_lines. One parameterised suite opens a file in every open
 * mode and checks that its descriptor is close-on-exec. The other tests check what each operation
 * leaves on disk, and the raw errno value it gives on failure, such as EEXIST, ENOENT, ENOTDIR or
 * EBADF.
 */
#include "platform/os/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/whole_lines.h"

namespace velmar::platform::os {
namespace {

using velmar::testing::read_file;
using velmar::testing::TempDir;
using velmar::testing::whole_lines;

// This reads the descriptor flags, where FD_CLOEXEC lives, not the status flags. A failed fcntl
// counts as not close-on-exec.
bool close_on_exec(const File& file) {
  const int flags = ::fcntl(file.descriptor(), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// needs_existing makes the test create the file first, for a mode that opens a file but does not
// create one.
struct OpenCase {
  const char* name;
  OpenOptions options;
  bool needs_existing;
};

// PrintTo lets gtest name the case in failure messages instead of printing the struct's bytes.
void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name;
}

class OpenFileTest : public ::testing::TestWithParam<OpenCase> {};

// A child started at any moment must not inherit what the shell has open.
TEST_P(OpenFileTest, EveryDescriptorIsCloseOnExec) {
  TempDir dir;
  // Only read gets a file that already exists. Every other mode gets a path that does not exist
  // yet, so its open must create the file.
  const auto path = GetParam().needs_existing ? dir.write("f", "x") : dir / "f";
  auto file = open_file(path, GetParam().options);
  ASSERT_TRUE(file.has_value()) << os_error_text(file.error());
  EXPECT_TRUE(close_on_exec(*file));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, OpenFileTest,
    ::testing::Values(
        OpenCase{"read", OpenOptions::read(), true},
        OpenCase{"write_new", OpenOptions::write_new(), false},
        OpenCase{"append_to", OpenOptions::append_to(), false},
        OpenCase{
            "read_write_create", {.access = OpenOptions::Access::ReadWrite, .create = true}, false},
        OpenCase{"exclusive", {.access = OpenOptions::Access::Write, .exclusive = true}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilesTest, ExclusiveCreateRefusesAnythingAlreadyThere) {
  TempDir dir;
  // exclusive alone is enough to create a file. The first open of a new name succeeds; the second
  // fails with EEXIST while this process still holds the first.
  const OpenOptions exclusive{.access = OpenOptions::Access::Write, .exclusive = true};
  auto first = open_file(dir / "report", exclusive);
  ASSERT_TRUE(first.has_value());
  auto second = open_file(dir / "report", exclusive);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), EEXIST);
}

TEST(FilesTest, WriteNewEmptiesAndAppendKeeps) {
  TempDir dir;
  const auto path = dir.write("f", "old content");
  // write_file_bytes truncates: "new" is shorter than "old content", so a leftover tail would show
  // in the read below.
  ASSERT_TRUE(write_file_bytes(path, "new"));
  EXPECT_EQ(read_file(path), "new");
  ASSERT_TRUE(append_bytes(path, "+more"));
  EXPECT_EQ(read_file(path), "new+more");
}

TEST(FilesTest, ReadFileBytesGivesNothingForMissingDirectoriesAndOversizedFiles) {
  TempDir dir;
  const auto path = dir.write("f", "0123456789");
  EXPECT_EQ(read_file_bytes(path), "0123456789");
  // The limit is inclusive. With a size of 10, a limit of 10 reads the file, and a limit of 9
  // gives nullopt, not a shortened prefix.
  EXPECT_EQ(read_file_bytes(path, 10), "0123456789") << "a file of exactly the limit is read";
  EXPECT_EQ(read_file_bytes(path, 9), std::nullopt);
  EXPECT_EQ(read_file_bytes(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_file_bytes(dir.path()), std::nullopt);
  // An empty file gives an empty string, not nullopt, so a caller can tell an empty file from one
  // that could not be read.
  EXPECT_EQ(read_file_bytes(dir.write("empty", "")), "");
}

TEST(FilesTest, ReadAtFillsTheBufferUntilTheEnd) {
  TempDir dir;
  auto file = open_file(dir.write("f", "abcdef"), OpenOptions::read());
  ASSERT_TRUE(file.has_value());
  std::array<char, 4> buffer{};
  // read_at works from an explicit offset. From 1, the 4-byte buffer fills with "bcde". From 4,
  // only "ef" is left, so 2 comes back. From 10, past the end of the 6 bytes, it returns 0.
  EXPECT_EQ(file->read_at(buffer, 1).value(), 4u);
  EXPECT_EQ(std::string(buffer.data(), 4), "bcde");
  EXPECT_EQ(file->read_at(buffer, 4).value(), 2u);
  EXPECT_EQ(file->read_at(buffer, 10).value(), 0u);
  EXPECT_EQ(file->size().value(), 6u);
}

TEST(FilesTest, CopyRegularFileCopiesContentAndPermissions) {
  TempDir dir;
  // A large source checks that the whole content arrives, not just a first part.
  const auto from = dir.write("from", std::string(200'000, 'c'));
  ASSERT_EQ(::chmod(from.c_str(), 0750), 0);
  // The target already exists with other content and another mode, so the copy must overwrite it
  // rather than refuse.
  const auto to = dir.write("to", "to be replaced by a longer and different text");
  ASSERT_TRUE(copy_regular_file(from, to));
  EXPECT_EQ(read_file(to), std::string(200'000, 'c'));
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  // Only the permission bits are compared, since st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(copy_regular_file(dir / "missing", dir / "other"));
  EXPECT_FALSE(copy_regular_file(dir.path(), dir / "other")) << "a directory is not copied";
}

// Two writers appending long lines at once: no line is cut by the other's.
TEST(FilesTest, LineAppendersNeverMixInsideALine) {
  TempDir dir;
  const auto path = dir / "log";
  constexpr int kLines = 200;
  constexpr std::size_t kLength = 10'000;
  auto writer = [&](char letter) {
    // Each thread opens its own appender, so the two share nothing but the file.
    LineAppender log(path);
    for (int i = 0; i < kLines; ++i) log.write_line(std::string(kLength, letter));
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  // whole_lines is given the line length and the expected count: 2 × 200 = 400 lines of 10000
  // bytes each.
  EXPECT_TRUE(whole_lines(read_file(path), kLength, 2u * kLines));
}

TEST(FilesTest, ALineAppenderThatCannotOpenDropsLines) {
  TempDir dir;
  // The folder is missing, so the appender cannot open. write_line must still return, and must not
  // create the folder.
  LineAppender log(dir / "missing-dir" / "log");
  log.write_line("dropped");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-dir"));
}

// A download or a replacement is written under a fresh name that nobody
// else can read, and a child never inherits it.
TEST(TemporaryFileTest, IsCreatedPrivateUnderAFreshNameInTheFolder) {
  TempDir dir;
  // An existing file that shares the prefix must come out of both creates untouched.
  dir.write(".app.update-taken", "someone else's");
  // With umask 0, the 0600 seen below comes from create itself, not from a umask that happens to
  // mask the group and other bits.
  const mode_t old_umask = ::umask(0);  // the file is private even under a loose umask
  auto first = TemporaryFile::create(dir.path(), ".app.update-");
  auto second = TemporaryFile::create(dir.path(), ".app.update-");
  ::umask(old_umask);
  ASSERT_TRUE(first.has_value()) << os_error_text(first.error());
  ASSERT_TRUE(second.has_value()) << os_error_text(second.error());
  EXPECT_NE(first->path(), second->path());
  for (const auto* temp : {&*first, &*second}) {
    const auto name = temp->path().filename().string();
    EXPECT_EQ(temp->path().parent_path(), dir.path());
    EXPECT_TRUE(name.starts_with(".app.update-")) << name;
    // The name is the prefix plus 6 characters: ".app.update-" is 12 characters, so the name is
    // 18.
    EXPECT_EQ(name.size(), std::string_view(".app.update-").size() + 6) << name;
    struct stat st {};
    // lstat is used, not stat, so a symbolic link at the path would show up as not regular.
    ASSERT_EQ(::lstat(temp->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The 07777 mask also covers the setuid, setgid and sticky bits, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_TRUE(close_on_exec(first->file()));
  EXPECT_EQ(read_file(dir / ".app.update-taken"), "someone else's");
}

TEST(TemporaryFileTest, IsRemovedWhenDroppedUnlessKept) {
  TempDir dir;
  std::filesystem::path dropped, kept, moved;
  {
    auto temp = TemporaryFile::create(dir.path(), "t-");
    ASSERT_TRUE(temp.has_value());
    dropped = temp->path();
    ASSERT_TRUE(temp->file().write_all("written"));
    EXPECT_EQ(read_file(dropped), "written");
  }
  EXPECT_FALSE(std::filesystem::exists(dropped));
  {
    auto temp = TemporaryFile::create(dir.path(), "t-");
    ASSERT_TRUE(temp.has_value());
    kept = temp->path();
    ASSERT_TRUE(temp->file().write_all("kept"));
    temp->keep();
    // keep gives up the path, so dropping the object at the end of this scope removes nothing.
    EXPECT_TRUE(temp->path().empty());
  }
  EXPECT_EQ(read_file(kept), "kept");
  {
    TemporaryFile outer;
    {
      auto temp = TemporaryFile::create(dir.path(), "t-");
      ASSERT_TRUE(temp.has_value());
      moved = temp->path();
      // Move-assigning into an empty TemporaryFile hands over the path and the file. The
      // moved-from one is left with an empty path and removes nothing when dropped.
      outer = std::move(*temp);
      EXPECT_TRUE(temp->path().empty());
    }
    EXPECT_TRUE(std::filesystem::exists(moved)) << "the moved-from one removed it";
    EXPECT_EQ(outer.path(), moved);
    EXPECT_TRUE(outer.file().write_all("still open"));
    // Taking another over drops the one held.
    auto next = TemporaryFile::create(dir.path(), "t-");
    ASSERT_TRUE(next.has_value());
    const auto next_path = next->path();
    // Move-assigning over a TemporaryFile that holds a file removes that file, so moved is gone
    // while next_path stays.
    outer = std::move(*next);
    EXPECT_FALSE(std::filesystem::exists(moved));
    EXPECT_TRUE(std::filesystem::exists(next_path));
  }
  // dropped and moved were removed, and next_path went when outer was dropped, so only kept is
  // left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "only the kept file is left";
}

TEST(TemporaryFileTest, CreateGivesTheErrorOfTheFolder) {
  TempDir dir;
  // create reports the folder's own errno: ENOENT when the folder is missing, ENOTDIR when the
  // path is a regular file.
  auto missing = TemporaryFile::create(dir / "missing", "t-");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
  auto not_a_folder = TemporaryFile::create(dir.write("file", "x"), "t-");
  ASSERT_FALSE(not_a_folder.has_value());
  EXPECT_EQ(not_a_folder.error(), ENOTDIR);
}

TEST(FilesTest, SyncSucceedsOnAnOpenFileAndReportsAClosedOne) {
  TempDir dir;
  auto file = open_file(dir / "f", OpenOptions::write_new());
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write_all("data"));
  EXPECT_TRUE(file->sync().has_value());
  auto folder = open_file(dir.path(), OpenOptions::read());
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->sync().has_value()) << "a folder is synced after a rename in it";
  ASSERT_TRUE(file->close().has_value());
  // Once the file is closed, sync fails with EBADF rather than succeeding quietly.
  const auto closed = file->sync();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), EBADF);
}

}  // namespace
}  // namespace velmar::platform::os
