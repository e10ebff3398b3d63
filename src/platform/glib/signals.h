// Typed signal connections: a C++ callable connected to a GObject signal,
// with the C signature taken from the callable (the signal's arguments
// without the trailing user-data pointer), no casts at the call site. The
// callable lives as long as its connection. Main thread, as the objects are.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/glib/holders.h"

namespace velmar::platform::glib {
namespace detail {

template <class Method>
struct CallSignature;
template <class C, class R, class... A>
struct CallSignature<R (C::*)(A...) const> {
  using type = R(A...);
};
template <class C, class R, class... A>
struct CallSignature<R (C::*)(A...)> {
  using type = R(A...);
};

template <class Fn, class Signature>
struct Trampoline;
template <class Fn, class R, class... A>
struct Trampoline<Fn, R(A...)> {
  static R call(A... args, gpointer data) { return (*static_cast<Fn*>(data))(args...); }
};

template <class Fn>
void destroy_callable(gpointer data, GClosure*) {
  delete static_cast<Fn*>(data);
}

}  // namespace detail

// Connects `fn` to `signal` of `instance`; the callable is freed when the
// connection goes (disconnected, or the instance finalized).
template <class Fn>
gulong connect(gpointer instance, const char* signal, Fn fn) {
  using Signature = typename detail::CallSignature<decltype(&Fn::operator())>::type;
  return g_signal_connect_data(
      instance, signal, G_CALLBACK((&detail::Trampoline<Fn, Signature>::call)),
      new Fn(std::move(fn)), &detail::destroy_callable<Fn>, static_cast<GConnectFlags>(0));
}

// Connections an owner makes and takes back together: disconnect_all (or the
// destructor) disconnects those whose instance still lives. An instance
// finalized before is simply passed over (its connections went with it).
class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() { disconnect_all(); }

  template <class Fn>
  void connect(gpointer instance, const char* signal, Fn fn) {
    auto entry = std::make_unique<Entry>();
    entry->id = glib::connect(instance, signal, std::move(fn));
    g_weak_ref_init(&entry->instance, instance);
    entries_.push_back(std::move(entry));
  }

  void disconnect_all() {
    for (auto& entry : entries_) {
      // The weak reference hands out a strong one while the instance lives.
      const auto instance =
          GObjectPtr<GObject>::adopt(static_cast<GObject*>(g_weak_ref_get(&entry->instance)));
      if (instance && g_signal_handler_is_connected(instance.get(), entry->id)) {
        g_signal_handler_disconnect(instance.get(), entry->id);
      }
      g_weak_ref_clear(&entry->instance);
    }
    entries_.clear();
  }

 private:
  // A weak reference does not move: each entry stays where it was made.
  struct Entry {
    GWeakRef instance;
    gulong id = 0;
  };
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace velmar::platform::glib
