// Which paths the shell may read or run: each case builds a small tree under a
// private folder (below /tmp, which is sticky) and asks about one path in it.
// "Another user" is the unprivileged account 65534; the tests run as root or
// as any user that may give files away (chown), and are skipped otherwise.
#include "platform/os/trust.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "support/temp_dir.h"

namespace velmar::platform::os {
namespace {

namespace fs = std::filesystem;
using velmar::testing::TempDir;

// The id that give_away hands files to. Every expected reason that blames an owner quotes it as
// "(uid 65534)", so changing it means changing those strings too.
constexpr uid_t kOtherUser = 65534;

// Throws instead of asserting, so a failure inside a build lambda ends the case before anything is
// checked. Running chmod after creation gives the exact mode, whatever the process umask would
// have left.
void set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path.string());
}

// Uses lchown, so when the path is a symlink only the link changes owner and its target stays the
// test user's; link_of_another_user relies on that. The group is set to the same id.
void give_away(const fs::path& path) {
  if (::lchown(path.c_str(), kOtherUser, kOtherUser) != 0) {
    throw std::runtime_error("lchown " + path.string());
  }
}

// Missing ancestors are made with default modes and only the last folder gets the given mode.
// Returning the path lets calls nest: file(folder(r / "a") / "f", 0600) leaves r/a at 0755 and
// r/a/f at 0600.
fs::path folder(const fs::path& path, mode_t mode = 0755) {
  fs::create_directories(path);
  set_mode(path, mode);
  return path;
}

// Parent folders made here keep default modes. The inner block closes the stream, which holds one
// byte, before chmod runs on the finished file.
fs::path file(const fs::path& path, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path) << "x"; }
  set_mode(path, mode);
  return path;
}

// One row of the table. Its name also becomes the generated test name, so it has to be a unique
// identifier.
struct TrustCase {
  const char* name;
  // Builds the tree under the root and gives the path to ask about.
  std::function<fs::path(const fs::path& root)> build;
  // Empty: trusted. Else the expected reason; "{root}" stands for the root.
  std::string reason;
};

// Lets gtest print a row by its name instead of dumping the struct's bytes, std::function
// included.
void PrintTo(const TrustCase& c, std::ostream* os) {
  *os << c.name;
}

class TrustTest : public ::testing::TestWithParam<TrustCase> {
 protected:
  // The skip comes before any tree is built, because give_away needs the privilege. Setting the
  // temp folder to 0700 keeps the root itself from producing a "writable by other users" reason,
  // so the part blamed is always one that a row built.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give files to another user";
    set_mode(dir_.path(), 0700);
  }
  // Gtest constructs a new fixture for every row, and with it a new dir_.
  TempDir dir_{"velmar-trust"};
};

TEST_P(TrustTest, ChecksEveryPartOfThePath) {
  // The root is made canonical so that the "{root}" in expected reasons equals the resolved form
  // the checker reports, even if the temp location is reached through a link.
  const fs::path root = fs::canonical(dir_.path());
  const fs::path asked = GetParam().build(root);
  // The result holds a value when the path passes; otherwise it holds an error carrying reason,
  // path and text.
  const auto result = check_trusted_path(asked);
  if (GetParam().reason.empty()) {
    // The message after << is evaluated only when the expectation fails, so error() is read only
    // when there is an error.
    EXPECT_TRUE(result.has_value()) << result.error().text();
    return;
  }
  ASSERT_FALSE(result.has_value()) << "trusted, but should not be";
  std::string expected = GetParam().reason;
  // Replaces the first "{root}", whose length is 6. For a reason without it, find would give npos
  // and replace would then throw, so each non-empty reason in the table contains the placeholder.
  expected.replace(expected.find("{root}"), 6, root.string());
  EXPECT_EQ(result.error().reason, expected);
  // The error keeps the path as asked, such as r/link; the part actually at fault appears only in
  // reason.
  EXPECT_EQ(result.error().path, asked);
  // text() is the asked path, then the fixed phrase, then the reason.
  EXPECT_EQ(result.error().text(), asked.string() + " is not safe to use: " + expected);
  // Each refusal in this table comes from owners or modes, and none from a missing part.
  EXPECT_FALSE(result.error().is_missing());
}

// A row's reason names the part the checker blames. grandparent_writable_by_everyone expects
// r/open rather than r/open/mine, so ancestors above the direct parent are examined too. The
// sticky rows show a 01777 folder accepted as the parent of an own file but refused when the
// folder itself is asked for.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustTest,
    ::testing::Values(
        TrustCase{"own_file_in_own_folders",
                  [](const fs::path& r) { return file(folder(r / "a") / "f", 0600); }, ""},
        TrustCase{"own_executable", [](const fs::path& r) { return file(r / "run", 0755); }, ""},
        TrustCase{"file_of_another_user",
                  [](const fs::path& r) {
                    const auto f = file(r / "f", 0644);
                    // The mode is 0644, so nobody else can write the file; ownership alone decides
                    // the refusal.
                    give_away(f);
                    return f;
                  },
                  "the file {root}/f belongs to another user (uid 65534)"},
        TrustCase{"file_writable_by_its_group",
                  [](const fs::path& r) { return file(r / "f", 0664); },
                  "the file {root}/f is writable by other users"},
        TrustCase{"file_writable_by_everyone",
                  [](const fs::path& r) { return file(r / "f", 0646); },
                  "the file {root}/f is writable by other users"},
        TrustCase{"folder_writable_by_everyone",
                  [](const fs::path& r) { return file(folder(r / "open", 0777) / "f"); },
                  "the folder {root}/open is writable by other users"},
        TrustCase{"folder_writable_by_its_group",
                  [](const fs::path& r) { return file(folder(r / "open", 0775) / "f"); },
                  "the folder {root}/open is writable by other users"},
        TrustCase{"sticky_folder_with_an_own_file",
                  [](const fs::path& r) { return file(folder(r / "tmp", 01777) / "f", 0600); }, ""},
        TrustCase{"sticky_folder_with_a_file_of_another_user",
                  [](const fs::path& r) {
                    const auto f = file(folder(r / "tmp", 01777) / "f", 0755);
                    // The sticky parent passes, as the row before shows, so the refusal comes from
                    // the file's owner alone.
                    give_away(f);
                    return f;
                  },
                  "the file {root}/tmp/f belongs to another user (uid 65534)"},
        TrustCase{"sticky_folder_itself_asked_for",
                  [](const fs::path& r) { return folder(r / "tmp", 01777); },
                  "the folder {root}/tmp is writable by other users"},
        TrustCase{"folder_of_another_user",
                  [](const fs::path& r) {
                    const auto d = folder(r / "theirs", 0755);
                    const auto f = file(d / "f");
                    // The file was created while the test user still owned the folder, and it
                    // stays the test user's. The blame must therefore land on the folder.
                    give_away(d);
                    return f;
                  },
                  "the folder {root}/theirs belongs to another user (uid 65534)"},
        TrustCase{"grandparent_writable_by_everyone",
                  [](const fs::path& r) {
                    // Only the grandparent is open: mine gets 0755 and f gets 0600, yet the
                    // expected reason names r/open.
                    folder(r / "open", 0777);
                    return file(folder(r / "open" / "mine") / "f", 0600);
                  },
                  "the folder {root}/open is writable by other users"},
        TrustCase{"own_link_to_a_trusted_file",
                  [](const fs::path& r) {
                    file(r / "real", 0755);
                    // The relative target "real" resolves against the link's own folder, giving
                    // r/real. Link, target and root all belong to the test user.
                    fs::create_symlink("real", r / "link");
                    return r / "link";
                  },
                  ""},
        TrustCase{"link_of_another_user",
                  [](const fs::path& r) {
                    file(r / "real", 0755);
                    // The target is absolute. Since only the link is given away, r/real still
                    // passes and the reason calls the part "the link".
                    fs::create_symlink(r / "real", r / "link");
                    give_away(r / "link");
                    return r / "link";
                  },
                  "the link {root}/link belongs to another user (uid 65534)"},
        TrustCase{"link_into_an_open_folder",
                  [](const fs::path& r) {
                    file(folder(r / "open", 0777) / "python", 0755);
                    // The link sits in the private root, but its target lies in an open folder, so
                    // the folders of the resolved target are checked as well.
                    fs::create_symlink(r / "open" / "python", r / "python");
                    return r / "python";
                  },
                  "the folder {root}/open is writable by other users"},
        TrustCase{"link_in_an_open_folder_to_a_trusted_file",
                  [](const fs::path& r) {
                    file(r / "real", 0755);
                    folder(r / "open", 0777);
                    // The reverse of the row before: the target passes, but the link lives in an
                    // open folder, and that folder is blamed.
                    fs::create_symlink(r / "real", r / "open" / "link");
                    return r / "open" / "link";
                  },
                  "the folder {root}/open is writable by other users"},
        TrustCase{"chain_of_relative_links_with_dot_dot",
                  [](const fs::path& r) {
                    file(folder(r / "usr" / "bin") / "python3.11", 0755);
                    fs::create_symlink("python3.11", r / "usr" / "bin" / "python3");
                    folder(r / "proj" / ".venv" / "bin");
                    // From r/proj/.venv/bin, three ".." steps reach r, then usr/bin/python3, which
                    // is itself a relative link to python3.11 beside it. Two links deep, every
                    // part is the test user's own and at most 0755, so the row expects the path to
                    // pass.
                    fs::create_symlink("../../../usr/bin/python3",
                                       r / "proj" / ".venv" / "bin" / "python");
                    return r / "proj" / ".venv" / "bin" / "python";
                  },
                  ""},
        TrustCase{"linked_folder_whose_target_belongs_to_another_user",
                  [](const fs::path& r) {
                    const auto d = folder(r / "theirs");
                    file(d / "f");
                    give_away(d);
                    // r/mine is an absolute link, owned by the test user, to a folder given away
                    // after f was made in it. Asking for r/mine/f resolves the link and blames its
                    // target.
                    fs::create_symlink(d, r / "mine");
                    return r / "mine" / "f";
                  },
                  "the folder {root}/theirs belongs to another user (uid 65534)"},
        TrustCase{"dot_dot_leaves_a_linked_folder_at_its_target",
                  [](const fs::path& r) {
                    // r/link/.. is r/open (where the link leads), not r.
                    folder(r / "open", 0777);
                    folder(r / "open" / "inner");
                    fs::create_symlink(r / "open" / "inner", r / "link");
                    file(r / "open" / "f");
                    // inner is the test user's own and 0755, so only r/open can be blamed. Reading
                    // r/link/.. as r would instead lead to r/f, which does not exist.
                    return r / "link" / ".." / "f";
                  },
                  "the folder {root}/open is writable by other users"}),
    [](const auto& info) { return std::string(info.param.name); });

// This test is not in the fixture, so it runs without the root check and makes nothing that
// another user owns.
TEST(TrustMissingTest, AMissingPartIsToldApart) {
  TempDir dir{"velmar-trust"};
  const auto result = check_trusted_path(dir / "nothing" / "here");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_missing());
  EXPECT_EQ(result.error().error, ENOENT);
  // The reason names the first missing part, r/nothing, in canonical form rather than the whole
  // asked path. It is followed by the system message and the error number.
  EXPECT_EQ(result.error().reason,
            fmt::format("{} cannot be examined: No such file or directory (os error 2)",
                        (fs::canonical(dir.path()) / "nothing").string()));
}

TEST(TrustMissingTest, ALoopOfLinksIsRefused) {
  TempDir dir{"velmar-trust"};
  // The two relative links point at each other, so resolving a never ends. The error number is
  // ELOOP, and is_missing stays false for it.
  fs::create_symlink("b", dir / "a");
  fs::create_symlink("a", dir / "b");
  const auto result = check_trusted_path(dir / "a");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error, ELOOP);
  EXPECT_FALSE(result.error().is_missing());
}

TEST(TrustRelativeTest, ARelativePathIsTakenFromTheWorkingFolder) {
  TempDir dir{"velmar-trust"};
  ::chmod(dir.path().c_str(), 0700);
  fs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  { std::ofstream(dir / "open" / "f") << "x"; }
  // The working folder is restored before any ASSERT runs, so an early return from a failed
  // assertion cannot leave later tests inside dir/open.
  const auto previous = fs::current_path();
  fs::current_path(dir / "open");
  // "f" is read against dir/open, and the reason names that folder by its absolute canonical path.
  const auto inside = check_trusted_path("f");
  fs::current_path(dir.path());
  // From dir, "open" names the open folder itself; only the refusal is checked here, not its
  // wording.
  const auto plain = check_trusted_path("open");
  fs::current_path(previous);
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().reason, fmt::format("the folder {} is writable by other users",
                                               (fs::canonical(dir.path()) / "open").string()));
  ASSERT_FALSE(plain.has_value()) << "a folder others may write to, asked for itself";
}

TEST(TrustSystemTest, SystemProgramsAreTrusted) {
  // Depends on the host: /bin/sh, with any links leading to it, and / itself are expected to pass.
  EXPECT_TRUE(check_trusted_path("/bin/sh").has_value());
  EXPECT_TRUE(check_trusted_path("/").has_value());
}

}  // namespace
}  // namespace velmar::platform::os

namespace velmar::platform::os {
namespace {

// A shared folder like /tmp: sticky and open to everyone, owned by root.
fs::path sticky_shared(const fs::path& root) {
  // The tests run as root, so this folder is owned by root, sticky and open to all, like /tmp.
  // Returns the folder's path.
  return folder(root / "shared", 01777);
}

// Another user's folder open to everyone, and their link to it at `name`.
fs::path plant_link(const fs::path& name, const fs::path& theirs) {
  // The target folder is opened to everyone and given away first. The link at name then points at
  // it by absolute path and is given away with lchown, so link and folder both belong to the other
  // user.
  folder(theirs, 0777);
  give_away(theirs);
  fs::create_symlink(theirs, name);
  give_away(name);
  // Returns the other user's folder so the test can check afterwards that nothing was made in it.
  return theirs;
}

class TrustedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give files to another user";
    set_mode(dir_.path(), 0700);
    // Canonical, so expected reasons built from root_ match the resolved paths the checker
    // reports.
    root_ = fs::canonical(dir_.path());
  }
  TempDir dir_{"velmar-folder"};
  fs::path root_;
};

// The name another user keeps swapping for a link, caught holding the link:
// neither the folder nor anything below it is made or opened through it.
TEST_F(TrustedFolderTest, ALinkPlantedAtTheNameInAStickyFolderIsRefusedNotFollowed) {
  const fs::path named = sticky_shared(root_) / "velmar-logs";
  const fs::path theirs = plant_link(named, root_ / "theirs");
  // Both the link itself and a path below it must stop at the link. With create set, following it
  // would have made crash inside theirs.
  for (const fs::path& asked : {named, named / "crash"}) {
    SCOPED_TRACE(asked.string());
    const auto opened = open_trusted_directory(asked, {.create = true});
    ASSERT_FALSE(opened.has_value());
    // Set for refusals caused by another user, as opposed to ordinary system errors, which the
    // table below tells apart by their error number.
    EXPECT_TRUE(opened.error().is_held_by_others());
    EXPECT_EQ(opened.error().reason,
              fmt::format("the link {} belongs to another user (uid 65534)", named.string()));
  }
  EXPECT_TRUE(fs::is_empty(theirs)) << "made something in the other user's folder";
}

// Checked where it is used: what the descriptor was opened on takes the
// writes, also after its name has been swapped for a link to someone else's.
TEST_F(TrustedFolderTest, FilesGoWhereTheFolderWasCheckedWhateverItsNameLeadsToLater) {
  const fs::path named = sticky_shared(root_) / "velmar-logs";
  // The open succeeds while named is still a real folder made for the test user; only after that
  // is the folder moved and the link planted.
  auto opened = open_trusted_directory(named, {.create = true});
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  fs::rename(named, root_ / "moved");
  const fs::path theirs = plant_link(named, root_ / "theirs");

  // Both writes go through the descriptor held in opened and land in moved, whatever named now
  // leads to.
  ASSERT_TRUE(opened->append_bytes("events.jsonl", "line\n").has_value());
  ASSERT_TRUE(opened->replace_file_bytes("marker", "{}").has_value());
  EXPECT_TRUE(fs::is_empty(theirs));
  EXPECT_TRUE(fs::exists(root_ / "moved" / "events.jsonl"));
  EXPECT_TRUE(fs::exists(root_ / "moved" / "marker"));
  // A name that climbs out with ".." has to fail even through the open descriptor; only the
  // failure is checked.
  EXPECT_FALSE(opened->open_file("../theirs/x", OpenOptions::write_new()).has_value());
}

struct FolderCase {
  const char* name;
  // Builds the tree under the root and gives the folder to ask for.
  std::function<fs::path(const fs::path& root)> build;
  // Passed through as given. Rows use create and make_private, and an empty {} asks for neither.
  FolderOptions options;
  // Empty: opened. Else the expected reason; "{root}" stands for the root.
  std::string reason;
  // The error number of an ordinary failure; 0 when someone else is the cause.
  int error = 0;
  // The mode the folder has afterwards, when opened.
  mode_t mode = 0700;
};

void PrintTo(const FolderCase& c, std::ostream* os) {
  *os << c.name;
}

class TrustedFolderTable : public ::testing::WithParamInterface<FolderCase>,
                           public TrustedFolderTest {};

TEST_P(TrustedFolderTable, MadeCheckedAndOpened) {
  const FolderCase& c = GetParam();
  const fs::path asked = c.build(root_);
  const auto opened = open_trusted_directory(asked, c.options);
  if (c.reason.empty()) {
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    struct stat st {};
    // fstat runs on the returned descriptor, not on the name, so the mode checked belongs to what
    // was actually opened.
    ASSERT_EQ(::fstat(opened->descriptor(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky and drops the
    // type bits, so 0700 compares exactly.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    return;
  }
  ASSERT_FALSE(opened.has_value());
  std::string expected = c.reason;
  // Same rule as in TrustTest: every non-empty reason holds "{root}".
  expected.replace(expected.find("{root}"), 6, root_.string());
  EXPECT_EQ(opened.error().reason, expected);
  EXPECT_EQ(opened.error().error, c.error);
  // is_held_by_others must be true exactly for rows with error 0, so each ordinary failure carries
  // its error number.
  EXPECT_EQ(opened.error().is_held_by_others(), c.error == 0);
}

// With create alone, a 0777 folder of the test user's own is refused rather than having its mode
// changed, and a 0755 one is used unchanged. With make_private,
// the_shells_own_folder_left_open_is_closed expects the same 0777 folder back as 0700.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedFolderTable,
    ::testing::Values(
        FolderCase{"missing_parts_are_made_private",
                   [](const fs::path& r) { return r / "a" / "b" / "c"; },
                   {.create = true}},
        FolderCase{"made_in_a_sticky_shared_folder",
                   [](const fs::path& r) { return sticky_shared(r) / "mine"; },
                   {.create = true}},
        FolderCase{"missing_and_not_to_be_made",
                   [](const fs::path& r) { return r / "a"; },
                   {},
                   "{root}/a cannot be examined: No such file or directory (os error 2)",
                   ENOENT},
        FolderCase{"a_file_of_the_users_own_in_the_way",
                   [](const fs::path& r) {
                     // The test user's own file stands where a parent folder belongs. Even with
                     // create it is not replaced, and r/data is named with ENOTDIR.
                     file(r / "data", 0600);
                     return r / "data" / "app";
                   },
                   {.create = true},
                   "{root}/data cannot be examined: Not a directory (os error 20)",
                   ENOTDIR},
        FolderCase{"a_file_of_the_users_own_where_the_folder_goes",
                   [](const fs::path& r) { return file(r / "app", 0600); },
                   {.create = true},
                   "{root}/app cannot be examined: Not a directory (os error 20)",
                   ENOTDIR},
        FolderCase{"inside_another_users_folder_open_to_everyone",
                   [](const fs::path& r) {
                     // The folder is open to everyone but not sticky, and it is owned by someone
                     // else. make_private does not change the outcome; the owner decides.
                     const auto tmp = folder(r / "their-tmp", 0777);
                     give_away(tmp);
                     return tmp / "webview";
                   },
                   {.create = true, .make_private = true},
                   "the folder {root}/their-tmp belongs to another user (uid 65534)"},
        FolderCase{"another_users_folder_made_first_in_a_sticky_folder",
                   [](const fs::path& r) {
                     const auto theirs = folder(sticky_shared(r) / "webview", 0700);
                     // Another user took the name first inside a sticky folder, and create must
                     // not adopt it.
                     give_away(theirs);
                     return theirs;
                   },
                   {.create = true, .make_private = true},
                   "the folder {root}/shared/webview belongs to another user (uid 65534)"},
        FolderCase{"the_shells_own_folder_left_open_is_closed",
                   [](const fs::path& r) { return folder(r / "app", 0777); },
                   {.create = true, .make_private = true}},
        FolderCase{"a_named_folder_left_open_is_refused_not_re_moded",
                   [](const fs::path& r) { return folder(r / "logs", 0777); },
                   {.create = true},
                   "the folder {root}/logs is writable by other users"},
        FolderCase{"a_named_folder_the_user_opened_to_read_is_used",
                   [](const fs::path& r) { return folder(r / "logs", 0755); },
                   {.create = true},
                   "",
                   0,
                   0755}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::platform::os
