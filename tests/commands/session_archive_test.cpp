// The proposed name of an exported session archive, in local time.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "commands/commands.h"
#include "support/scoped_env.h"

namespace velmar::commands {
namespace {

using namespace std::chrono;

// TZ for one test; the C library reads it again on tzset.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) : env_(std::make_unique<velmar::testing::ScopedEnv>()) {
    env_->set("TZ", tz);
    ::tzset();
  }
  ~TimeZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::unique_ptr<velmar::testing::ScopedEnv> env_;
};

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(SessionArchiveName, UsesLocalTimeZeroPadded) {
  TimeZone tz("UTC0");
  EXPECT_EQ(session_archive_name(utc(2024, 3, 1, 5, 7, 9) + milliseconds(999)),
            "velmar-sessions-20240301-050709.zip");
}

TEST(SessionArchiveName, EastOfUtcShortlyAfterMidnightCarriesTheLocalDate) {
  TimeZone tz("UTC-9");  // POSIX sign: nine hours east of UTC
  EXPECT_EQ(session_archive_name(utc(2024, 12, 31, 15, 0, 30)),
            "velmar-sessions-20250101-000030.zip");
  EXPECT_EQ(session_archive_name(utc(2024, 2, 28, 15, 30, 5)),
            "velmar-sessions-20240229-003005.zip");
}

TEST(SessionArchiveName, WestOfUtcCarriesThePreviousDayWithTwentyFourHourClock) {
  TimeZone tz("UTC+5");
  EXPECT_EQ(session_archive_name(utc(2024, 7, 1, 3, 4, 5)), "velmar-sessions-20240630-220405.zip");
}

}  // namespace
}  // namespace velmar::commands
