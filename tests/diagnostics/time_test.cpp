/*
 * Tests velmar::time. The formatters rfc3339 and file_stamp are checked on fixed instants, and
 * rfc3339_now against clock readings taken just before and after it. The shared Clock returned by
 * system_clock is checked for identity, for sleeping at least the requested time, and for a sleep
 * that a Wakeup ends early. The fixed instants are built from a calendar date plus a time of day,
 * so each expected string can be read straight off its case.
 */
#include "common/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct StampCase {
  const char* name;
  system_clock::time_point tp;
  std::string rfc3339;
  std::string stamp;
};

// Builds a UTC instant as midnight of `date` plus `time_of_day`. A time of day of 24h rolls into
// the next day: the last case uses this to go from 2100-02-28 to 2100-03-01, showing 2100 has no
// 29 February.
system_clock::time_point at(year_month_day date, nanoseconds time_of_day) {
  return system_clock::time_point(sys_days(date)) +
         duration_cast<system_clock::duration>(time_of_day);
}

TEST(Time, StampsAreUtcWithMillisecondsFloored) {
  // The pre-epoch rows show that flooring goes toward the past, not toward zero: one nanosecond
  // before 1970 formats as 1969-12-31T23:59:59.999, not 1970-01-01T00:00:00.000.
  const StampCase cases[] = {
      {"epoch", system_clock::time_point{}, "1970-01-01T00:00:00.000Z", "19700101-000000"},
      {"ordinary", at(2025y / 1 / 31, 8h + 5min + 9s + 42ms), "2025-01-31T08:05:09.042Z",
       "20250131-080509"},
      {"sub-millisecond is cut, not rounded", at(2025y / 1 / 31, 8h + 5min + 9s + 42999999ns),
       "2025-01-31T08:05:09.042Z", "20250131-080509"},
      {"half second", at(2000y / 12 / 31, 12h + 500ms), "2000-12-31T12:00:00.500Z",
       "20001231-120000"},
      {"leap day, last millisecond", at(2024y / 2 / 29, 23h + 59min + 59s + 999ms),
       "2024-02-29T23:59:59.999Z", "20240229-235959"},
      {"before the epoch", system_clock::time_point{} - 1ms, "1969-12-31T23:59:59.999Z",
       "19691231-235959"},
      {"before the epoch, sub-millisecond", system_clock::time_point{} - 1ns,
       "1969-12-31T23:59:59.999Z", "19691231-235959"},
      {"century that is not a leap year", at(2100y / 2 / 28, 24h), "2100-03-01T00:00:00.000Z",
       "21000301-000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(velmar::time::rfc3339(c.tp), c.rfc3339);
    EXPECT_EQ(velmar::time::file_stamp(c.tp), c.stamp);
  }
}

TEST(Time, NowIsTheCurrentUtcInstant) {
  const auto before = velmar::time::rfc3339(system_clock::now());
  const auto now = velmar::time::rfc3339_now();
  const auto after = velmar::time::rfc3339(system_clock::now());
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")))
      << now;
  // Fixed-width stamps compare like the instants they stand for.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Time, SystemClockIsSteadyAndSleepsAtLeastTheDuration) {
  auto& clock = velmar::time::system_clock();
  // The same object comes back on each call, so every caller shares one clock.
  EXPECT_EQ(&clock, &velmar::time::system_clock());
  const auto start = clock.now();
  clock.sleep_for(2ms);
  const auto end = clock.now();
  EXPECT_GE(end - start, 2ms);
  const auto ours = clock.now();
  EXPECT_LE(ours, steady_clock::now());
}

// A sleep that could only end by its hour passing would hang the test: the
// real clock must end it once the awaited thing has happened, whether the
// notification came before the sleep began or during it.
TEST(Time, SystemClockSleepEndsOnceWoken) {
  velmar::time::Clock& clock = velmar::time::system_clock();
  velmar::time::Wakeup wakeup;
  // The generation is read before the notify, so by the time the sleep starts it already differs
  // from `before`, and the one-hour sleep must return at once.
  const auto before = wakeup.generation();
  wakeup.notify();
  clock.sleep_unless_woken(hours(1), wakeup, before);

  const auto seen = wakeup.generation();
  // Here the generation passed in is the current one, so the sleeper can only return once the
  // notify below raises it. The final check therefore counts exactly the one notify since `seen`
  // was read.
  std::thread sleeper([&] { clock.sleep_unless_woken(hours(1), wakeup, seen); });
  wakeup.notify();
  sleeper.join();
  EXPECT_EQ(wakeup.generation(), seen + 1);
}

}  // namespace
