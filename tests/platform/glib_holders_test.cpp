// The GLib/GObject owners and the typed signal connections: each reference
// taken is dropped exactly once, at the moment the holder says.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/glib/holders.h"
#include "platform/glib/signals.h"

namespace velmar::platform::glib {
namespace {

// Records the order in which watched objects are finalized.
class Finalizations {
 public:
  // Keeps the name in a heap Entry owned by names_, whose address stays fixed as the vector grows.
  // That address is the weak reference's data, so the Finalizations must outlive every object it
  // watches, which is why each test declares it first.
  template <class T>
  T* watch(T* object, std::string name) {
    names_.push_back(std::make_unique<Entry>(Entry{this, std::move(name)}));
    g_object_weak_ref(G_OBJECT(object), &Finalizations::on_finalized, names_.back().get());
    return object;
  }
  const std::vector<std::string>& order() const { return order_; }
  bool finalized(const std::string& name) const {
    return std::find(order_.begin(), order_.end(), name) != order_.end();
  }

 private:
  struct Entry {
    Finalizations* self;
    std::string name;
  };
  // GObject calls this during finalization with the Entry pointer, so order() lists the names in
  // the order the objects actually went.
  static void on_finalized(gpointer data, GObject*) {
    auto* entry = static_cast<Entry*>(data);
    entry->self->order_.push_back(entry->name);
  }
  std::vector<std::unique_ptr<Entry>> names_;
  std::vector<std::string> order_;
};

// A plain GObject starts non-floating with one reference, which adopt takes over without adding
// one, as the count of one below shows.
GObject* new_object() {
  return G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
}

TEST(GObjectPtr, AdoptedReferenceIsDroppedOnceWhenTheHolderGoes) {
  Finalizations seen;
  {
    auto held = GObjectPtr<GObject>::adopt(seen.watch(new_object(), "a"));
    ASSERT_TRUE(held);
    EXPECT_EQ(G_OBJECT(held.get())->ref_count, 1u);
    EXPECT_FALSE(seen.finalized("a"));
  }
  EXPECT_EQ(seen.order(), std::vector<std::string>{"a"});
}

TEST(GObjectPtr, MovedFromHolderIsEmptyAndOwnsNothing) {
  Finalizations seen;
  auto first = GObjectPtr<GObject>::adopt(seen.watch(new_object(), "a"));
  GObject* raw = first.get();
  GObjectPtr<GObject> second(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the state after a move is the point
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_EQ(second.get(), raw);
  EXPECT_EQ(raw->ref_count, 1u);

  // Moving into an empty holder transfers the one reference: the count stays at one, and resetting
  // the two emptied holders finalizes nothing.
  GObjectPtr<GObject> third;
  third = std::move(second);
  EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(raw->ref_count, 1u);
  first.reset();
  second.reset();
  EXPECT_FALSE(seen.finalized("a"));
  third.reset();
  EXPECT_TRUE(seen.finalized("a"));
}

TEST(GObjectPtr, MoveAssignmentDropsTheObjectItHeldBeforeTakingTheOther) {
  Finalizations seen;
  auto target = GObjectPtr<GObject>::adopt(seen.watch(new_object(), "old"));
  auto source = GObjectPtr<GObject>::adopt(seen.watch(new_object(), "new"));
  // Assignment finalizes the target's old object at once, while the moved object lives on in
  // target.
  target = std::move(source);
  EXPECT_EQ(seen.order(), std::vector<std::string>{"old"});
  target = std::move(target);  // self-move keeps the object
  EXPECT_TRUE(target);
  EXPECT_EQ(seen.order(), std::vector<std::string>{"old"});
}

TEST(GObjectPtr, ResetReleasesTheOldObjectAndKeepsTheNewOne) {
  Finalizations seen;
  auto held = GObjectPtr<GObject>::adopt(seen.watch(new_object(), "first"));
  // reset takes the new pointer without adding a reference, since a single later reset finalizes
  // it.
  held.reset(seen.watch(new_object(), "second"));
  EXPECT_EQ(seen.order(), std::vector<std::string>{"first"});
  ASSERT_TRUE(held);
  held.reset();
  EXPECT_FALSE(held);
  EXPECT_EQ(seen.order(), (std::vector<std::string>{"first", "second"}));
  held.reset();  // resetting an empty holder does nothing
  EXPECT_EQ(seen.order().size(), 2u);
}

TEST(GObjectPtr, ReleaseHandsTheReferenceOverWithoutDroppingIt) {
  Finalizations seen;
  auto held = GObjectPtr<GObject>::adopt(seen.watch(new_object(), "a"));
  // release leaves the count at one and the reference with the caller, who must adopt or unref it;
  // re-adopting here is what lets the object finalize.
  GObject* raw = held.release();
  EXPECT_FALSE(held);
  EXPECT_FALSE(seen.finalized("a"));
  EXPECT_EQ(raw->ref_count, 1u);
  auto again = GObjectPtr<GObject>::adopt(raw);  // the caller's reference, owned again
  again.reset();
  EXPECT_TRUE(seen.finalized("a"));
}

TEST(GObjectPtr, RefAddsAReferenceOfItsOwn) {
  Finalizations seen;
  GObject* raw = seen.watch(new_object(), "shared");
  auto owner = GObjectPtr<GObject>::adopt(raw);
  {
    auto other = GObjectPtr<GObject>::ref(raw);
    EXPECT_EQ(raw->ref_count, 2u);
  }
  EXPECT_EQ(raw->ref_count, 1u);
  // With two holders each owning a reference, the object survives the first reset and is finalized
  // only on the second.
  auto other = GObjectPtr<GObject>::ref(raw);
  owner.reset();
  EXPECT_FALSE(seen.finalized("shared"));
  other.reset();
  EXPECT_TRUE(seen.finalized("shared"));
}

TEST(GObjectPtr, RefSinkTakesAFloatingReferenceOverAndRefsAnOwnedOne) {
  Finalizations seen;
  // A new widget-like object comes floating: sinking it makes the holder its only owner.
  auto* floating = G_OBJECT(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
  seen.watch(floating, "floating");
  ASSERT_TRUE(g_object_is_floating(floating));
  {
    // Sinking turns the floating reference into the holder's own without raising the count, so
    // leaving the scope finalizes the object.
    auto held = GObjectPtr<GObject>::ref_sink(floating);
    EXPECT_FALSE(g_object_is_floating(floating));
    EXPECT_EQ(floating->ref_count, 1u);
  }
  EXPECT_TRUE(seen.finalized("floating"));

  // An object already owned (not floating) gets a reference of the holder's own.
  GObject* owned = seen.watch(new_object(), "owned");
  {
    // For a non-floating object ref_sink adds a reference, giving two; the holder drops only its
    // own, so the explicit unref below is what finalizes it.
    auto held = GObjectPtr<GObject>::ref_sink(owned);
    EXPECT_EQ(owned->ref_count, 2u);
  }
  EXPECT_FALSE(seen.finalized("owned"));
  g_object_unref(owned);
  EXPECT_TRUE(seen.finalized("owned"));
}

TEST(GObjectPtr, MembersAreReleasedInTheOrderTheOwnerChooses) {
  // What the application does at exit: the objects that use another go
  // before it, whatever their declaration order.
  Finalizations seen;
  struct Owner {
    GObjectPtr<GObject> context;
    GObjectPtr<GObject> user;
    // release resets user before context, the order the test checks; on the second call both
    // holders are empty, so nothing more is finalized.
    void release() {
      user.reset();
      context.reset();
    }
  } owner;
  owner.context = GObjectPtr<GObject>::adopt(seen.watch(new_object(), "context"));
  owner.user = GObjectPtr<GObject>::adopt(seen.watch(new_object(), "user"));
  owner.release();
  EXPECT_EQ(seen.order(), (std::vector<std::string>{"user", "context"}));
  owner.release();  // a second release finds nothing left
  EXPECT_EQ(seen.order().size(), 2u);
}

TEST(GlibPtr, FreesStringsErrorsBytesAndVariants) {
  GFreePtr text(g_strdup("allocated by GLib"));
  EXPECT_STREQ(text.get(), "allocated by GLib");
  GFreePtr moved(std::move(text));
  EXPECT_EQ(text, nullptr);  // NOLINT(bugprone-use-after-move)

  // A GBytes' free function shows when the last reference goes.
  int freed = 0;
  {
    // The free function counts how often the data is released. The extra reference from
    // g_bytes_ref keeps it alive past bytes.reset(), so the count reaches one only when second
    // leaves the scope.
    GBytesPtr bytes(g_bytes_new_with_free_func(
        "abc", 3, [](gpointer count) { ++*static_cast<int*>(count); }, &freed));
    GBytesPtr second(g_bytes_ref(bytes.get()));
    bytes.reset();
    EXPECT_EQ(freed, 0);
  }
  EXPECT_EQ(freed, 1);

  // g_variant_new_string returns a floating reference, and g_variant_ref_sink makes it a full one
  // for the holder to drop.
  GVariantPtr variant(g_variant_ref_sink(g_variant_new_string("x")));
  EXPECT_STREQ(g_variant_get_string(variant.get(), nullptr), "x");
}

TEST(OutPtr, TheHolderTakesWhatTheFunctionStored) {
  GErrorPtr error;
  GFreePtr contents;
  // OutPtr hands the function a place to store its result, and the holder owns whatever lands
  // there; the missing file leaves contents null and fills error with G_FILE_ERROR_NOENT.
  const bool ok = g_file_get_contents("/nonexistent/velmar-holder-test", OutPtr(contents), nullptr,
                                      OutPtr(error)) != FALSE;
  EXPECT_FALSE(ok);
  EXPECT_EQ(contents, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));

  // A call that stores nothing leaves the holder empty (the old error freed).
  gsize size = 0;
  // size is the byte count GLib read, which matches the string length because this file holds no
  // NUL bytes.
  EXPECT_TRUE(g_file_get_contents("/proc/self/stat", OutPtr(contents), &size, OutPtr(error)));
  EXPECT_EQ(error, nullptr);
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(std::string(contents.get()).size(), size);
}

// A signal with arguments and a return value: GSimpleAction's "activate"
// (action, parameter) and GObject's "notify".
TEST(Signals, TypedCallableGetsTheSignalsArguments) {
  // The action takes an int32 parameter; each activate call below passes a new variant, and the
  // handler reads 7 then 9 in call order.
  auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("go", G_VARIANT_TYPE_INT32));
  std::vector<int> got;
  GSimpleAction* seen_action = nullptr;
  // connect takes a lambda whose parameters match the signal's instance and parameter, and passes
  // the emitting action as source.
  connect(action.get(), "activate", [&](GSimpleAction* source, GVariant* parameter) {
    seen_action = source;
    got.push_back(g_variant_get_int32(parameter));
  });
  g_action_activate(G_ACTION(action.get()), g_variant_new_int32(7));
  g_action_activate(G_ACTION(action.get()), g_variant_new_int32(9));
  EXPECT_EQ(got, (std::vector<int>{7, 9}));
  EXPECT_EQ(seen_action, action.get());
}

TEST(Signals, TheCallableIsFreedWithItsConnection) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("go", nullptr));
  // The lambda owns the only token, so once the connection is freed the lambda goes with it and
  // the weak_ptr expires.
  connect(action.get(), "activate",
          [token = std::move(token)](GSimpleAction*, GVariant*) { ++*token; });
  g_action_activate(G_ACTION(action.get()), nullptr);
  EXPECT_EQ(*watch.lock(), 1);
  action.reset();  // the instance goes, and its connections with it
  EXPECT_TRUE(watch.expired());
}

TEST(Connections, DisconnectAllStopsDeliveryAndFreesTheCallables) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("go", nullptr));
  Connections connections;
  int calls = 0;
  connections.connect(action.get(), "activate",
                      [&calls, token = std::move(token)](GSimpleAction*, GVariant*) { ++calls; });
  g_action_activate(G_ACTION(action.get()), nullptr);
  EXPECT_EQ(calls, 1);
  // disconnect_all both stops later activations and destroys the stored lambda, which the expired
  // token proves.
  connections.disconnect_all();
  EXPECT_TRUE(watch.expired());
  g_action_activate(G_ACTION(action.get()), nullptr);
  EXPECT_EQ(calls, 1);
  connections.disconnect_all();  // nothing left: a no-op
}

TEST(Connections, AnInstanceFinalizedFirstIsPassedOver) {
  Finalizations seen;
  Connections connections;
  int calls = 0;
  {
    // The action is finalized at the end of this scope while connections still lists its handler,
    // so disconnect_all below runs after that instance is gone.
    auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("go", nullptr));
    seen.watch(action.get(), "action");
    connections.connect(action.get(), "activate", [&calls](GSimpleAction*, GVariant*) { ++calls; });
    g_action_activate(G_ACTION(action.get()), nullptr);
  }
  EXPECT_TRUE(seen.finalized("action"));
  connections.disconnect_all();  // must not touch the finalized instance
  EXPECT_EQ(calls, 1);
}

TEST(Connections, TheOwnerGoingDisconnectsWhileTheInstanceLives) {
  auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("go", nullptr));
  int calls = 0;
  {
    // Destroying the Connections disconnects its handlers, so the later activation on the
    // still-living action reaches none of them.
    Connections connections;
    connections.connect(action.get(), "activate", [&calls](GSimpleAction*, GVariant*) { ++calls; });
  }
  g_action_activate(G_ACTION(action.get()), nullptr);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace velmar::platform::glib
