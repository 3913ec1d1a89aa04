// PNG and base64 encoding of screenshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/screen.hpp"

namespace mc::actions {

// Rows of 4-byte pixels as a capture delivers them: `height` rows, `stride` bytes
// apart, each starting with width * 4 bytes of pixels in `layout`.
struct PixelRows {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  platform::PixelLayout layout = platform::PixelLayout::Rgba;
};

// One row converted to red, green, blue, alpha; an unused fourth byte becomes opaque.
void to_rgba_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                 platform::PixelLayout layout);

// A PNG file (8-bit RGBA, colour type 6) of the pixels converted to RGBA.
platform::Result<std::vector<std::uint8_t>> encode_png(const PixelRows& pixels);
// The same for packed RGBA rows of width * 4 bytes.
platform::Result<std::vector<std::uint8_t>> encode_png(const std::uint8_t* rgba,
                                                       std::uint32_t width,
                                                       std::uint32_t height);
// The PNG file in base64, without keeping the PNG bytes (the screenshot's path).
platform::Result<std::string> encode_png_base64(const PixelRows& pixels);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(const std::uint8_t* data, std::size_t size);
inline std::string base64(std::string_view bytes) {
  return base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace mc::actions
