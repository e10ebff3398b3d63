// The opener's handling of mail links: a link may address a mail, never pick
// a local file for the mail program to attach.
#include "platform/plugins/opener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/recording_desktop.h"

namespace velmar::platform::opener {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(MailUrl, AttachmentParametersAreDropped) {
  const std::pair<const char*, const char*> cases[] = {
      {"mailto:a@b.c?attach=/etc/passwd", "mailto:a@b.c"},
      {"mailto:a@b.c?subject=Hi&attach=/etc/passwd&body=x", "mailto:a@b.c?subject=Hi&body=x"},
      {"mailto:a@b.c?attachment=file:///etc/passwd&subject=Hi", "mailto:a@b.c?subject=Hi"},
      {"MAILTO:a@b.c?ATTACH=/x", "MAILTO:a@b.c"},
      {"mailto:a@b.c?%61ttach=/x&%41ttachment=/y", "mailto:a@b.c"},
      {"mailto:a@b.c?attach", "mailto:a@b.c"},
      {"mailto:a@b.c?subject=Hi&&body=x", "mailto:a@b.c?subject=Hi&body=x"},
      {"mailto:a@b.c?subject=attach%3D/x", "mailto:a@b.c?subject=attach%3D/x"},
      {"mailto:a@b.c?attached=1", "mailto:a@b.c?attached=1"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"https://x/?attach=/etc/passwd", "https://x/?attach=/etc/passwd"},
      {"mail", "mail"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(mail_url_without_attachments(input), expected) << input;
  }
}

TEST(MailUrl, TheMailProgramNeverSeesAnAttachment) {
  velmar::testing::RecordingDesktop desktop;
  ASSERT_TRUE(open_url("mailto:support@velmar.app?subject=Bug&attach=/etc/passwd"));
  const std::string opened = desktop.opened();
  EXPECT_THAT(opened, HasSubstr("support@velmar.app"));
  EXPECT_THAT(opened, HasSubstr("subject=Bug"));
  EXPECT_THAT(opened, Not(HasSubstr("attach")));
  EXPECT_THAT(opened, Not(HasSubstr("passwd")));
}

// GLib reads the desktop's folders once per process: a later test of the same
// process must still get its own record, not an earlier test's or none.
TEST(RecordingDesktop, EveryTestOfAProcessRecordsItsOwnOpens) {
  for (const std::string address : {"mailto:first@velmar.app", "mailto:second@velmar.app"}) {
    velmar::testing::RecordingDesktop desktop;
    ASSERT_TRUE(open_url(address));
    EXPECT_EQ(desktop.opened(), address + "\n");
  }
}

}  // namespace
}  // namespace velmar::platform::opener
