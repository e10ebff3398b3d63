/*
 * Tests StateRegistry, which holds at most one shared object per type. manage stores a shared_ptr
 * under its type and returns false, keeping the first object, when that type is already present.
 * try_state returns a pointer to the managed object or null. state returns a reference and panics
 * when the type is absent. The registry holds shared ownership, so objects stay alive after the
 * caller drops its own pointers. The fixture restores the default panic hook because one test
 * installs a hook that captures a local vector.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"

namespace velmar::platform {
namespace {

// Two unrelated types, so each lookup shows the registry keys on the exact type.
struct Counter {
  int value = 0;
};
struct Name {
  std::string text;
};

class StateRegistryTest : public testing::Test {
 protected:
  void TearDown() override { set_panic_hook(default_panic_hook); }
  StateRegistry states;
};

TEST_F(StateRegistryTest, LooksUpEachTypeItsOwnObject) {
  auto counter = std::make_shared<Counter>(Counter{3});
  ASSERT_TRUE(states.manage(counter));
  ASSERT_TRUE(states.manage(std::make_shared<Name>(Name{"velmar"})));

  EXPECT_EQ(states.try_state<Counter>(), counter.get());
  EXPECT_EQ(&states.state<Counter>(), counter.get());
  EXPECT_EQ(states.state<Name>().text, "velmar");

  // The registry hands out the managed object itself, not a copy.
  states.state<Counter>().value = 9;
  // The change made through state is seen through the caller's own pointer, so both refer to one
  // object.
  EXPECT_EQ(counter->value, 9);
}

TEST_F(StateRegistryTest, SecondManageOfATypeIsRefusedAndKeepsTheFirst) {
  auto first = std::make_shared<Counter>(Counter{1});
  ASSERT_TRUE(states.manage(first));
  // The refused object is dropped: both lookups still find the first one, with value 1.
  EXPECT_FALSE(states.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(states.try_state<Counter>(), first.get());
  EXPECT_EQ(states.state<Counter>().value, 1);
}

TEST_F(StateRegistryTest, KeepsItsObjectsAlive) {
  std::weak_ptr<Counter> watch;
  {
    auto counter = std::make_shared<Counter>(Counter{5});
    watch = counter;
    // After the move the registry holds the only shared_ptr, so the weak_ptr staying unexpired
    // shows the registry keeps a strong reference.
    ASSERT_TRUE(states.manage(std::move(counter)));
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(states.state<Counter>().value, 5);
}

TEST_F(StateRegistryTest, UnregisteredTypeIsAbsentAndStatePanics) {
  ASSERT_TRUE(states.manage(std::make_shared<Counter>()));
  EXPECT_EQ(states.try_state<Name>(), nullptr);

  std::vector<PanicInfo> seen;
  set_panic_hook([&](const PanicInfo& info) { seen.push_back(info); });
  // The hook records the PanicInfo before PanicUnwind is thrown. Only the message prefix is
  // checked, not the spelling of the type name after it.
  EXPECT_THROW(states.state<Name>(), PanicUnwind);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].message.has_value());
  EXPECT_TRUE(seen[0].message->starts_with("state not managed for type ")) << *seen[0].message;
}

}  // namespace
}  // namespace velmar::platform
