/*
 * Tests that UniqueFd owns one descriptor at a time. Dropping a holder, resetting it or
 * move-assigning over it closes what it held, while moving it, releasing it and resetting it to
 * the same number pass the descriptor on unclosed. Each test takes its own descriptor by
 * duplicating standard error. Whether a descriptor is open is checked with fcntl F_GETFD, which
 * fails on a number that is not open. The pipe test checks that open_pipe gives two close-on-exec
 * ends that carry a byte, and that dropping the write end makes the next read return end of file.
 */
#include "platform/os/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmar::platform::os {
namespace {

// fcntl F_GETFD fails on a number that no descriptor holds, so a negative result means the number
// is closed.
bool is_open_descriptor(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A descriptor of its own for each test (not close-on-exec, so that the
// holder's own behaviour is what is seen).
int fresh_descriptor() {
  // dup returns the lowest free number, so a number closed earlier can come back here. Each test
  // therefore checks a closed number before it takes another descriptor.
  const int fd = ::dup(STDERR_FILENO);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFdTest, ClosesWhatItHoldsWhenDropped) {
  const int fd = fresh_descriptor();
  { const UniqueFd held(fd); }
  EXPECT_FALSE(is_open_descriptor(fd));
}

TEST(UniqueFdTest, AMovedFromHolderOwnsNothingAndClosesNothing) {
  const int fd = fresh_descriptor();
  UniqueFd first(fd);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(
      first.is_open());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(first.get(), -1);
  // A holder that holds -1 must leave fd alone on reset. This shows that the move really emptied
  // first.
  first.reset();
  EXPECT_TRUE(is_open_descriptor(fd)) << "the moved-from holder closed the descriptor";
  EXPECT_EQ(second.get(), fd);

  UniqueFd third;
  third = std::move(second);
  EXPECT_FALSE(second.is_open());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(third.get(), fd);
  EXPECT_TRUE(is_open_descriptor(fd));
}

TEST(UniqueFdTest, MoveAssignmentClosesTheDescriptorItReplaces) {
  const int replaced = fresh_descriptor();
  const int kept = fresh_descriptor();
  UniqueFd target(replaced);
  UniqueFd source(kept);
  target = std::move(source);
  EXPECT_FALSE(is_open_descriptor(replaced));
  EXPECT_TRUE(is_open_descriptor(kept));
  EXPECT_EQ(target.get(), kept);
}

TEST(UniqueFdTest, ResetClosesTheOldDescriptorAndTakesTheNew) {
  const int old_fd = fresh_descriptor();
  const int new_fd = fresh_descriptor();
  UniqueFd held(old_fd);
  held.reset(new_fd);
  EXPECT_FALSE(is_open_descriptor(old_fd));
  EXPECT_TRUE(is_open_descriptor(new_fd));
  EXPECT_EQ(held.get(), new_fd);
  // Resetting to the number already held is the duplicate case: the holder must keep that
  // descriptor, not close it and then go on holding a closed number.
  held.reset(new_fd);
  EXPECT_TRUE(is_open_descriptor(new_fd)) << "resetting to the held descriptor must not close it";
  held.reset();
  EXPECT_FALSE(is_open_descriptor(new_fd));
  EXPECT_FALSE(held.is_open());
}

TEST(UniqueFdTest, ReleaseHandsTheDescriptorOverUnclosed) {
  const int fd = fresh_descriptor();
  int released = -1;
  {
    UniqueFd held(fd);
    released = held.release();
    EXPECT_FALSE(held.is_open());
  }
  EXPECT_EQ(released, fd);
  EXPECT_TRUE(is_open_descriptor(fd));
  ::close(fd);
}

TEST(UniqueFdTest, CloseReportsAndLeavesNothingBehind) {
  const int fd = fresh_descriptor();
  UniqueFd held(fd);
  EXPECT_TRUE(held.close().has_value());
  EXPECT_FALSE(held.is_open());
  EXPECT_FALSE(is_open_descriptor(fd));
  EXPECT_TRUE(held.close().has_value()) << "closing an empty holder is not an error";

  // A number that is no open descriptor: the failure is reported with its error number.
  UniqueFd stale(fd);
  // fd was closed just above and nothing has been opened since, so the number is still free and
  // close fails with EBADF.
  const auto closed = stale.close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code(), EBADF);
  EXPECT_FALSE(stale.is_open());
}

TEST(PipeTest, BothEndsAreCloseOnExecAndConnected) {
  auto pipe = open_pipe();
  ASSERT_TRUE(pipe.has_value()) << pipe.error();
  EXPECT_TRUE(close_on_exec(pipe->read.get()));
  EXPECT_TRUE(close_on_exec(pipe->write.get()));
  ASSERT_EQ(::write(pipe->write.get(), "x", 1), 1);
  // Dropping the write end is what lets the second read return 0 (end of file) instead of
  // blocking.
  pipe->write.reset();
  // Two bytes are asked for while only one was written, so a count of 1 shows that read returns
  // only what is there.
  char got[2] = {};
  EXPECT_EQ(::read(pipe->read.get(), got, sizeof got), 1);
  EXPECT_EQ(got[0], 'x');
  EXPECT_EQ(::read(pipe->read.get(), got, sizeof got), 0) << "the write end was closed";
}

}  // namespace
}  // namespace velmar::platform::os
