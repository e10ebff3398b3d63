/*
 * Wraps an image's RGBA pixels in a pixbuf without copying: 8-bit RGB with alpha, rows of width
 * times four bytes.
 */
#include "platform/glib/icon_pixbuf.h"

namespace velmar::platform::glib {

GObjectPtr<GdkPixbuf> pixbuf_over(const app_config::Image& image) {
  // No pixels gives an empty holder.
  if (image.rgba.empty()) return {};
  return GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr));
}

}  // namespace velmar::platform::glib
