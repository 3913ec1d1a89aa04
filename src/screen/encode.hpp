// PNG and base64 encoding of screenshots, and the working memory and band threads
// the picture encoders share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/displays.hpp"

namespace mc::screen {

// Rows of 4-byte pixels as a capture delivers them: `height` rows, `stride` bytes
// apart, each starting with width * 4 bytes of pixels in `layout`.
struct PixelRows {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  platform::PixelLayout layout = platform::PixelLayout::Rgba;
};

// 8-bit RGBA, rows top to bottom, each row exactly width * 4 bytes. A frame can be
// made from a display capture as the backend delivered it instead: `capture` then
// holds its rows (any stride, any 4-byte layout; its own width and height count)
// and `pixels` stays empty, so the picture is read where the capture put it.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  std::optional<platform::RawImage> capture = std::nullopt;
};

// One row converted to red, green, blue, alpha; an unused fourth byte becomes opaque.
void to_rgba_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                 platform::PixelLayout layout);

// A PNG file (8-bit RGBA, colour type 6) of the pixels converted to RGBA.
Result<std::vector<std::uint8_t>> encode_png(const PixelRows& pixels);
// The same for packed RGBA rows of width * 4 bytes.
Result<std::vector<std::uint8_t>> encode_png(const std::uint8_t* rgba, std::uint32_t width,
                                             std::uint32_t height);
// The PNG file in base64, without keeping the PNG bytes (the screenshot's path).
Result<std::string> encode_png_base64(const PixelRows& pixels);

// Working memory of at least `size` bytes for one encoding, taken from a few buffers
// kept between encodings (touching freshly mapped memory costs more than most of the
// encoding) and given back when it ends. Each buffer serves one encoding at a time;
// its contents are whatever the last one left.
class Scratch {
 public:
  explicit Scratch(std::size_t size);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::uint8_t* data() const { return buffer_.data.get(); }
  explicit operator bool() const { return buffer_.data != nullptr; }

 private:
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };
  Buffer buffer_;
};

// How many bands a picture of `bytes` splits into for run_bands: one per processor,
// at most `max`, none smaller than about `min_bytes`, never more than `rows`.
unsigned band_count(std::size_t bytes, std::size_t rows, std::size_t min_bytes, unsigned max);

// Runs work(0) .. work(bands - 1) at the same time: the first on this thread, each
// other one on a thread of its own (on this thread too when no thread starts).
void run_bands(unsigned bands, const std::function<void(unsigned)>& work);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(const std::uint8_t* data, std::size_t size);
inline std::string base64(std::string_view bytes) {
  return base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace mc::screen
