// How many times in a row a window loads its dead page again.
#include "platform/webkitgtk/reload_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmar::platform::webkitgtk {
namespace {

using namespace std::chrono_literals;
using Clock = ReloadBudget::Clock;

// One scenario: deaths[i] is the time after start of the i-th page death, and allowed[i] is the
// answer expected for it.
struct Case {
  const char* name;
  std::vector<Clock::duration> deaths;  // since the start
  std::vector<bool> allowed;
};

TEST(ReloadBudget, AllowsAFewReloadsInARowThenGivesUp) {
  // Read together, the cases allow three reloads within any sixty seconds and count only allowed
  // deaths. An allowed death exactly sixty seconds old no longer counts. In "the window slides",
  // 60s is allowed because 0s has dropped out, leaving 30s and 59s; at 61s the allowed 30s, 59s
  // and 60s all remain, so it is refused, and so is 89s.
  const Case cases[] = {
      {"one death", {0s}, {true}},
      {"three quick deaths", {0s, 1s, 2s}, {true, true, true}},
      {"the fourth within the minute is refused", {0s, 1s, 2s, 3s}, {true, true, true, false}},
      {"refused ones do not count",
       {0s, 1s, 2s, 3s, 4s, 60s},
       {true, true, true, false, false, true}},
      {"deaths a minute apart never run out",
       {0s, 60s, 120s, 180s, 240s},
       {true, true, true, true, true}},
      {"the window slides", {0s, 30s, 59s, 60s, 61s, 89s}, {true, true, true, true, false, false}},
  };
  // The cases only need times relative to one another, so the clock's epoch serves as start. A
  // fresh ReloadBudget for each case keeps earlier deaths from counting.
  const Clock::time_point start{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReloadBudget budget;
    std::vector<bool> got;
    for (auto at : c.deaths) got.push_back(budget.allow(start + at));
    EXPECT_EQ(got, c.allowed);
  }
}

}  // namespace
}  // namespace velmar::platform::webkitgtk
