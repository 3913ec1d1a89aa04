// Recording frames as pictures: the size rule, the triangle-filter reduction to at
// most FRAME_MAX_WIDTH pixels, RGBA to RGB, baseline JPEG and base64.
//
// Everything here is plain blocking code; the recording task runs it on the blocking
// pool. Large pictures are reduced on a few threads at once, and working memory is
// kept between frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/displays.hpp"
#include "screen/encode.hpp"

namespace mc::screen {

inline constexpr std::uint32_t FRAME_MAX_WIDTH = 1280;
inline constexpr int JPEG_QUALITY = 60;

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The size a w x h picture is sent at: unchanged up to FRAME_MAX_WIDTH wide, else
// fitted into a 1280 x floor(h * 1280 / w) box (so 3456 x 2234 gives 1279 x 827).
FrameSize frame_size(std::uint32_t width, std::uint32_t height);

// Triangle (tent) filter resampling of all four channels to dst_w x dst_h. The
// filter's radius is one source pixel times the reduction factor (at least one
// pixel), and the weights of every output pixel sum to one. `src` must hold
// src_w * src_h * 4 bytes; zero sizes give an empty picture.
RgbaImage resize_triangle(const std::uint8_t* src, std::uint32_t src_w, std::uint32_t src_h,
                          std::uint32_t dst_w, std::uint32_t dst_h);

// Drops the alpha channel (no blending).
std::vector<std::uint8_t> rgba_to_rgb(const RgbaImage& image);

// Baseline JPEG of an RGB picture: JFIF 1.02 with density 1:1 and no unit, YCbCr
// 4:4:4 with ids 1, 2, 3, the example tables scaled for JPEG_QUALITY, the typical
// Huffman tables. An encoder failure gives the encoder's message.
Result<std::vector<std::uint8_t>> encode_jpeg_rgb(const std::uint8_t* rgb, std::uint32_t width,
                                                 std::uint32_t height);

// The whole picture work of one frame: size rule, resize when wider than 1280,
// RGB, JPEG, base64 (see encode.hpp). Returns the base64 text or the encoder's error.
Result<std::string> encode_frame(const RgbaImage& image);

}  // namespace mc::screen
