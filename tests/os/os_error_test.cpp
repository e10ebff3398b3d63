/*
 * These tests check how Error builds its text: the system's message for the code followed by "(os
 * error N)". The attempted operation is kept apart and joins the text only in describe(), which is
 * also what streaming the error prints. with_text puts a given message in place of the system's
 * own, and last() takes its code from errno.
 */
#include "platform/os/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

namespace velmar::platform::os {
namespace {

TEST(OsErrorTest, TheTextIsTheSystemsMessageAndNumber) {
  const Error error(ENOENT, "open /nowhere");
  EXPECT_EQ(error.code(), ENOENT);
  EXPECT_EQ(error.attempted(), "open /nowhere");
  // The text is the system's message followed by the number in parentheses, and it leaves out the
  // attempted operation.
  EXPECT_EQ(error.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(error.text(), os_error_text(ENOENT));
  EXPECT_EQ(Error(EACCES, "run x").text(), "Permission denied (os error 13)");
}

TEST(OsErrorTest, AGivenTextStandsInForTheSystemsOwn) {
  const Error error = Error::with_text(EINVAL, "parse an address", "invalid socket address syntax");
  EXPECT_EQ(error.code(), EINVAL);
  EXPECT_EQ(error.text(), "invalid socket address syntax");
}

TEST(OsErrorTest, LastTakesErrnoAsItWas) {
  // errno is set right before last(), so nothing in between can change it before it is read.
  errno = ETIMEDOUT;
  const Error error = Error::last("connect 127.0.0.1:1");
  EXPECT_EQ(error.code(), ETIMEDOUT);
  EXPECT_EQ(error.text(), "Connection timed out (os error 110)");
}

TEST(OsErrorTest, TheDescriptionNamesWhatWasAttemptedTheTextDoesNot) {
  const Error error(EPERM, "create /home/x/.config");
  EXPECT_EQ(error.describe(), "create /home/x/.config: Operation not permitted (os error 1)");
  // The path appears only in the description, never in the text.
  EXPECT_EQ(error.text().find("/home/x"), std::string::npos);
  std::ostringstream printed;
  printed << error;
  EXPECT_EQ(printed.str(), error.describe());
}

TEST(OsErrorTest, AnUnknownNumberStillGetsItsNumber) {
  // A code the system has no message for still ends in its own number, here 99999.
  EXPECT_EQ(Error(99999, "x").text(), "Unknown error 99999 (os error 99999)");
}

}  // namespace
}  // namespace velmar::platform::os
