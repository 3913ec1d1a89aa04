// Encoding a 1920x1080 screen picture as a screenshot result: PNG, then base64.
//
// The picture imitates a desktop: a photo-like wallpaper (smooth gradients with
// grain), flat window areas with title bars, and a terminal full of text-like
// glyph noise.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include <zlib.h>

#include "screen/encode.hpp"

namespace {

constexpr std::uint32_t W = 1920, H = 1080;

std::vector<std::uint8_t> make_screen() {
  std::vector<std::uint8_t> px(std::size_t(W) * H * 4);
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> grain(-6, 6);
  std::uniform_int_distribution<int> glyph(0, 99);
  auto put = [&](std::uint32_t x, std::uint32_t y, int r, int g, int b) {
    std::uint8_t* p = px.data() + (std::size_t(y) * W + x) * 4;
    p[0] = std::uint8_t(std::clamp(r, 0, 255));
    p[1] = std::uint8_t(std::clamp(g, 0, 255));
    p[2] = std::uint8_t(std::clamp(b, 0, 255));
    p[3] = 255;
  };
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      int n = grain(rng);
      put(x, y, 40 + int(x * 150 / W) + n, 80 + int(y * 120 / H) + n,
          160 - int((x + y) * 100 / (W + H)) + n);
    }
  // Two application windows: title bar, flat body, some widgets.
  auto window = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
    for (std::uint32_t y = y0; y < y0 + h; ++y)
      for (std::uint32_t x = x0; x < x0 + w; ++x) {
        if (y < y0 + 30) put(x, y, 60, 60, 66);
        else if ((x - x0) % 200 < 180 && (y - y0) % 60 > 40) put(x, y, 220, 220, 225);
        else put(x, y, 246, 245, 244);
      }
  };
  window(100, 80, 900, 650);
  window(700, 300, 700, 500);
  // A terminal: 8x16 cells, about half of them holding glyph-like pixels.
  const std::uint32_t tx = 1000, ty = 100, tw = 880, th = 900;
  for (std::uint32_t y = ty; y < ty + th; ++y)
    for (std::uint32_t x = tx; x < tx + tw; ++x) put(x, y, 20, 20, 20);
  for (std::uint32_t cy = ty + 30; cy + 16 < ty + th; cy += 16)
    for (std::uint32_t cx = tx; cx + 8 < tx + tw; cx += 8) {
      if (glyph(rng) < 45) continue;
      for (std::uint32_t y = cy + 3; y < cy + 14; ++y)
        for (std::uint32_t x = cx + 1; x < cx + 7; ++x)
          if (glyph(rng) < 35) put(x, y, 200, 230, 200);
    }
  return px;
}

const std::vector<std::uint8_t>& screen() {
  static const std::vector<std::uint8_t> px = make_screen();
  return px;
}

void BM_ScreenshotEncode(benchmark::State& state) {
  const auto& px = screen();
  std::size_t png_size = 0, b64_size = 0;
  for (auto _ : state) {
    auto png = mc::screen::encode_png(px.data(), W, H);
    std::string b64 = mc::screen::base64(png->data(), png->size());
    png_size = png->size();
    b64_size = b64.size();
    benchmark::DoNotOptimize(b64);
  }
  state.counters["png_bytes"] = double(png_size);
  state.counters["base64_bytes"] = double(b64_size);
}
BENCHMARK(BM_ScreenshotEncode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The anchor: what a common screenshot tool's encoder does with the same pixels
// (libpng's defaults: zlib level 6 with adaptive filters, approximated here by zlib
// level 6 over "up"-filtered rows), plus base64.
void BM_ZlibLevel6Anchor(benchmark::State& state) {
  const auto& px = screen();
  const std::size_t row = std::size_t(W) * 4 + 1;
  std::vector<std::uint8_t> raw(row * H);
  std::size_t out_size = 0;
  for (auto _ : state) {
    for (std::uint32_t y = 0; y < H; ++y) {
      const std::uint8_t* cur = px.data() + std::size_t(y) * W * 4;
      std::uint8_t* dst = raw.data() + y * row;
      dst[0] = 2;
      for (std::size_t i = 0; i < std::size_t(W) * 4; ++i)
        dst[1 + i] = std::uint8_t(cur[i] - (y ? cur[i - std::size_t(W) * 4] : 0));
    }
    uLongf bound = compressBound(raw.size());
    std::vector<std::uint8_t> out(bound);
    compress2(out.data(), &bound, raw.data(), raw.size(), 6);
    std::string b64 = mc::screen::base64(out.data(), bound);
    out_size = bound;
    benchmark::DoNotOptimize(b64);
  }
  state.counters["png_bytes"] = double(out_size);
}
BENCHMARK(BM_ZlibLevel6Anchor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
