/*
 * Checks the pixels of default_window_icon: a 32 by 32 RGBA image with transparent rounded
 * corners, a slate body and an amber V glyph centred in the square and mirror-symmetric about its
 * vertical middle. The pixel helper reads one RGBA value, and is_amber classifies loosely so that
 * shading of the glyph is allowed while it stays opaque, strongly red and low in blue.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "app_config/config.h"

namespace velmar::app_config {
namespace {

using Rgba = std::array<std::uint8_t, 4>;

constexpr Rgba kSlate{30, 41, 59, 255};

// RGBA bytes are row-major, four per pixel: pixel (1, 2) of a 32-wide image starts at (2 * 32 + 1)
// * 4 = 260.
Rgba pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

// Any opaque pixel with red at least 200 and blue at most 64 counts, whatever its green.
bool is_amber(const Rgba& p) {
  return p[3] == 255 && p[0] >= 200 && p[2] <= 64;
}

TEST(DefaultIcon, SizeAndFormat) {
  const Image icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 * 32 pixels * 4 bytes = 4096.
  EXPECT_EQ(icon.rgba.size(), 4096u);
}

TEST(DefaultIcon, RoundedTransparentCornersAroundASlateBody) {
  const Image icon = default_window_icon();
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (const auto& [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}}) {
    EXPECT_EQ(pixel(icon, x, y)[3], 0) << "corner " << x << "," << y;
  }
  // The middle of each edge is part of the square, so the corners are rounded, not cut.
  for (const auto& [x, y] : {std::pair{16u, 0u}, {16u, 31u}, {0u, 16u}, {31u, 16u}}) {
    EXPECT_EQ(pixel(icon, x, y), kSlate) << "edge " << x << "," << y;
  }
  EXPECT_EQ(pixel(icon, 16, 2), kSlate);

  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const Rgba p = pixel(icon, x, y);
      if (p[3] == 0) {
        // Only the corners are see-through.
        const bool near_x = x < 6 || x > 25;
        const bool near_y = y < 6 || y > 25;
        EXPECT_TRUE(near_x && near_y) << "transparent pixel at " << x << "," << y;
      } else {
        EXPECT_TRUE(p == kSlate || is_amber(p)) << "unexpected colour at " << x << "," << y;
      }
    }
  }
}

TEST(DefaultIcon, AmberGlyphIsAVInTheCentre) {
  const Image icon = default_window_icon();
  ASSERT_EQ(icon.rgba.size(), 4096u);

  int first_row = -1, last_row = -1;
  int previous_span = 32;
  for (std::uint32_t y = 0; y < 32; ++y) {
    // runs counts separate amber stretches in the row; left and right are its outermost amber
    // columns.
    int left = -1, right = -1, runs = 0;
    bool in_run = false;
    for (std::uint32_t x = 0; x < 32; ++x) {
      const bool amber = is_amber(pixel(icon, x, y));
      if (amber && left < 0) left = static_cast<int>(x);
      if (amber) right = static_cast<int>(x);
      if (amber && !in_run) ++runs;
      in_run = amber;
    }
    // Rows without amber are skipped, so the narrowing rule applies only inside the glyph.
    if (left < 0) continue;
    if (first_row < 0) {
      first_row = static_cast<int>(y);
      EXPECT_EQ(runs, 2) << "the top of the glyph is two strokes";
    }
    last_row = static_cast<int>(y);
    // The strokes close in as they go down.
    const int span = right - left;
    EXPECT_LE(span, previous_span) << "row " << y;
    previous_span = span;
  }
  ASSERT_GE(first_row, 0) << "no amber pixels";
  EXPECT_GT(last_row - first_row, 8);
  // The point of the V is at the horizontal centre.
  EXPECT_TRUE(is_amber(pixel(icon, 15, static_cast<std::uint32_t>(last_row))));
  // With 32 columns the centre falls between columns 15 and 16, so both must be amber on the
  // bottom row.
  EXPECT_TRUE(is_amber(pixel(icon, 16, static_cast<std::uint32_t>(last_row))));
  // previous_span now holds the bottom row's span, which must be under 6.
  EXPECT_LT(previous_span, 6);
  // The glyph stays inside the square, clear of its rounded corners.
  EXPECT_GE(first_row, 6);
  EXPECT_LE(last_row, 25);
}

TEST(DefaultIcon, MirrorSymmetric) {
  const Image icon = default_window_icon();
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (std::uint32_t y = 0; y < 32; ++y) {
    // Column x is compared with 31 - x, so x from 0 to 15 checks each pair once.
    for (std::uint32_t x = 0; x < 16; ++x) {
      EXPECT_EQ(pixel(icon, x, y), pixel(icon, 31 - x, y)) << "at " << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace velmar::app_config
