// PNG and base64 encoding of screenshots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace mc::actions {

// A PNG file (8-bit RGBA, colour type 6) of `height` rows of width * 4 bytes.
platform::Result<std::vector<std::uint8_t>> encode_png(const std::uint8_t* rgba,
                                                       std::uint32_t width,
                                                       std::uint32_t height);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(const std::uint8_t* data, std::size_t size);
inline std::string base64(std::string_view bytes) {
  return base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace mc::actions
