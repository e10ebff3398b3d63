/*
 * Checks AnswerStore's keep and take: keep returns an address whose path is /answer/ followed by
 * 32 lowercase hex digits, and take gives the kept text back only for that exact path, only once,
 * and then drops it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/webkitgtk/answer_scheme.h"

namespace velmar::platform::webkitgtk {
namespace {

constexpr std::string_view kPrefix = "ipc://localhost";

std::string path_of(const std::string& address) {
  EXPECT_TRUE(address.starts_with(kPrefix)) << address;
  return address.substr(kPrefix.size());
}

TEST(AnswerStore, AKeptAnswerIsTakenWholeAndOnlyOnce) {
  auto store = std::make_shared<AnswerStore>();
  // 3 << 20 is 3,145,728 bytes of 'a', followed by quote marks and non-ASCII bytes, so both the
  // size and the content have to survive unchanged.
  std::string text(3 << 20, 'a');
  text += "\"\xE2\x82\xAC\"";
  const auto path = path_of(store->keep(text));
  EXPECT_THAT(path, ::testing::MatchesRegex("/answer/[0-9a-f]{32}"));

  const auto taken = store->take(path);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(*taken == text);
  EXPECT_FALSE(store->take(path).has_value());
  EXPECT_EQ(store->size(), 0u);
}

TEST(AnswerStore, OnlyTheExactAddressGivesAnAnswer) {
  auto store = std::make_shared<AnswerStore>();
  const auto first = path_of(store->keep("one"));
  const auto second = path_of(store->keep("two"));
  EXPECT_NE(first, second);
  const std::string id = first.substr(std::string_view("/answer/").size());
  for (const std::string wrong :
       {std::string("/answer/"), "/answer/" + id.substr(0, 31), first + "0", "/" + id,
        "/answers/" + id, "/answer/" + id + "/", std::string("")}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(store->take(wrong).has_value());
  }
  // Every wrong path above missed, and the size of 2 here shows that a failed take removes
  // nothing.
  EXPECT_EQ(store->size(), 2u);
  EXPECT_EQ(store->take(second), "two");
  EXPECT_EQ(store->take(first), "one");
}

}  // namespace
}  // namespace velmar::platform::webkitgtk
