// Owners for what GLib, GObject and the libraries built on them hand out: one
// holder of a GObject reference, one of any other allocation with its release
// function. Nothing in the platform layer releases these by hand. Any thread
// (a holder is used by one thread at a time, as the object it holds).
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace velmar::platform::glib {

// One reference to a GObject. Move-only; a moved-from holder is empty.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  GObjectPtr(std::nullptr_t) {}

  // Takes over a reference the caller owns (a `new` or a transfer-full return).
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  // Adds a reference of its own to an object owned elsewhere.
  static GObjectPtr ref(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectPtr(object);
  }
  // Owns a new object that may come floating (a widget before it has a
  // parent): the floating reference becomes the holder's.
  static GObjectPtr ref_sink(T* object) {
    if (object != nullptr) g_object_ref_sink(object);
    return GObjectPtr(object);
  }

  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Drops the held reference and takes over `adopted` (a reference the caller owns).
  void reset(T* adopted = nullptr) {
    T* old = std::exchange(object_, adopted);
    if (old != nullptr) g_object_unref(old);
  }
  // Hands the reference to the caller; the holder is empty after.
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// Calls the library's release function; `Free` takes the pointer as it is
// given out (g_free, g_error_free, g_bytes_unref, g_variant_unref, ...).
template <auto Free>
struct Releaser {
  template <class T>
  void operator()(T* pointer) const noexcept {
    Free(pointer);
  }
};

// Any other allocation, released by `Free`. A std::unique_ptr: move-only,
// empty when moved from.
template <class T, auto Free>
using GlibPtr = std::unique_ptr<T, Releaser<Free>>;

using GFreePtr = GlibPtr<char, g_free>;  // strings GLib allocates
using GErrorPtr = GlibPtr<GError, g_error_free>;
using GBytesPtr = GlibPtr<GBytes, g_bytes_unref>;
using GVariantPtr = GlibPtr<GVariant, g_variant_unref>;

// Fills a holder from a function's out-parameter:
//   GErrorPtr error;  call(..., OutPtr(error));
// The holder takes what the function stored when the statement ends.
template <class Holder>
class OutPtr {
 public:
  using Pointer = typename Holder::pointer;
  explicit OutPtr(Holder& holder) : holder_(holder) {}
  OutPtr(const OutPtr&) = delete;
  OutPtr& operator=(const OutPtr&) = delete;
  ~OutPtr() { holder_.reset(raw_); }
  operator Pointer*() { return &raw_; }

 private:
  Holder& holder_;
  Pointer raw_ = nullptr;
};
template <class Holder>
OutPtr(Holder&) -> OutPtr<Holder>;

}  // namespace velmar::platform::glib
