// One recording frame of a 2880x1800 screen, stage by stage, and the library
// resamplers that do the same reduction with a tent filter.
//
//   bench_frame --benchmark_min_time=1
//
// The reduction runs on several threads for a picture this large; the library
// resamplers run on one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/linux/linux_desktop.hpp"
#include "screen/encode.hpp"
#include "screen/frame.hpp"
#include "relay/recording.hpp"

#if MC_BENCH_STB
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
#endif
#if MC_BENCH_PIXMAN
#include <pixman.h>
#endif
#if MC_BENCH_SWSCALE
extern "C" {
#include <libswscale/swscale.h>
}
#endif
#if MC_BENCH_VIPS
#include <vips/vips.h>
#endif

namespace {

constexpr std::uint32_t SW = 2880, SH = 1800, DW = 1280, DH = 800;

// Something like a desktop: flat panels, text-like stripes, a gradient, a photo-like
// noisy corner. The JPEG's time depends on the content, so a flat picture would flatter.
const mc::screen::RgbaImage& screen() {
  static const mc::screen::RgbaImage img = [] {
    mc::screen::RgbaImage s{SW, SH, std::vector<std::uint8_t>(std::size_t{SW} * SH * 4)};
    std::uint32_t seed = 1;
    for (std::uint32_t y = 0; y < SH; ++y)
      for (std::uint32_t x = 0; x < SW; ++x) {
        std::uint8_t* p = &s.pixels[(std::size_t{y} * SW + x) * 4];
        seed = seed * 1664525u + 1013904223u;
        if (x > 2000 && y > 1100) {  // photo
          p[0] = static_cast<std::uint8_t>((x + (seed >> 28)) / 4);
          p[1] = static_cast<std::uint8_t>((y + (seed >> 27)) / 5);
          p[2] = static_cast<std::uint8_t>(seed >> 24);
        } else if ((y / 18) % 2 == 0 && (x / 9) % 7 != 0 && x > 200 && x < 1900) {  // text lines
          const bool ink = ((x * 7 + y * 13) % 11) < 4;
          p[0] = p[1] = p[2] = ink ? 30 : 250;
        } else {  // panels and gradient
          p[0] = static_cast<std::uint8_t>(x / 12);
          p[1] = static_cast<std::uint8_t>(180);
          p[2] = static_cast<std::uint8_t>(y / 8);
        }
        p[3] = 255;
      }
    return s;
  }();
  return img;
}

// The whole frame as the recording takes it, on the running X display: main-display
// capture (the X11 backend's shared-memory path, buffers as the program keeps them),
// resize, JPEG, base64. Skipped without a display; bench/frame/side_by_side.sh runs
// it on a 2880x1800 one.
void BM_Frame_Whole(benchmark::State& st) {
  static const bool connected = [] {
    if (!std::getenv("DISPLAY")) return false;
    auto desk = mc::platform::connect_linux_desktop().desktop;
    if (!desk || !desk->displays) return false;
    mc::platform::set_desktop(desk);
    return true;
  }();
  if (!connected) {
    st.SkipWithError("no X display");
    return;
  }
  for (auto _ : st) {
    auto out = mc::relay::capture_frame_jpeg();
    if (!out) {
      st.SkipWithError(out.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Frame_Whole)->Unit(benchmark::kMillisecond)->UseRealTime();

// The picture work alone on a capture-like source: 2880x1800 blue-green-red-unused
// rows with a padded stride, read in place as a capture lends them.
void BM_Frame_Encode(benchmark::State& st) {
  const auto& src = screen();
  mc::platform::RawImage raw{.width = SW, .height = SH, .stride = std::size_t{SW} * 4 + 64,
                             .layout = mc::platform::PixelLayout::Bgrx};
  raw.data.resize(raw.stride * SH);
  for (std::uint32_t y = 0; y < SH; ++y)
    std::memcpy(&raw.data[y * raw.stride], &src.pixels[std::size_t{y} * SW * 4], std::size_t{SW} * 4);
  mc::screen::RgbaImage image{SW, SH, {}};
  image.capture = std::move(raw);
  for (auto _ : st) {
    auto out = mc::screen::encode_frame(image);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Frame_Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Frame_Resize(benchmark::State& st) {
  const auto& src = screen();
  for (auto _ : st) {
    auto out = mc::screen::resize_triangle(src.pixels.data(), SW, SH, DW, DH);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Frame_Resize)->Unit(benchmark::kMillisecond);

void BM_Frame_RgbJpeg(benchmark::State& st) {
  const auto small = mc::screen::resize_triangle(screen().pixels.data(), SW, SH, DW, DH);
  std::size_t bytes = 0;
  for (auto _ : st) {
    const auto rgb = mc::screen::rgba_to_rgb(small);
    auto jpeg = mc::screen::encode_jpeg_rgb(rgb.data(), DW, DH);
    bytes = jpeg->size();
    benchmark::DoNotOptimize(jpeg);
  }
  st.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Frame_RgbJpeg)->Unit(benchmark::kMillisecond);

void BM_Frame_Base64(benchmark::State& st) {
  const auto small = mc::screen::resize_triangle(screen().pixels.data(), SW, SH, DW, DH);
  const auto rgb = mc::screen::rgba_to_rgb(small);
  const auto jpeg = mc::screen::encode_jpeg_rgb(rgb.data(), DW, DH).value();
  for (auto _ : st) {
    auto text = mc::screen::base64(jpeg.data(), jpeg.size());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Frame_Base64)->Unit(benchmark::kMillisecond);

#if MC_BENCH_STB
// stb's triangle filter: support scaled by the reduction, coefficients normalised,
// edge pixels repeated.
void BM_Resize_Stb(benchmark::State& st) {
  const auto& src = screen();
  std::vector<std::uint8_t> dst(std::size_t{DW} * DH * 4);
  for (auto _ : st) {
    stbir_resize_uint8_generic(src.pixels.data(), SW, SH, 0, dst.data(), DW, DH, 0, 4, STBIR_ALPHA_CHANNEL_NONE, 0,
                               STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_Resize_Stb)->Unit(benchmark::kMillisecond);
#endif

#if MC_BENCH_PIXMAN
// pixman's separable convolution: impulse reconstruction, tent sampling scaled by
// the reduction, weights normalised in 16.16 fixed point.
void BM_Resize_Pixman(benchmark::State& st) {
  const auto& src = screen();
  std::vector<std::uint8_t> dst(std::size_t{DW} * DH * 4);
  const double sx = double(SW) / DW, sy = double(SH) / DH;
  int n = 0;
  pixman_fixed_t* params = pixman_filter_create_separable_convolution(
      &n, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE,
      PIXMAN_KERNEL_LINEAR, PIXMAN_KERNEL_LINEAR, 4, 4);
  for (auto _ : st) {
    pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8b8g8r8, SW, SH,
                                                 reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(src.pixels.data())), SW * 4);
    pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8b8g8r8, DW, DH, reinterpret_cast<std::uint32_t*>(dst.data()), DW * 4);
    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    pixman_image_set_transform(s, &t);
    pixman_image_set_filter(s, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
    pixman_image_set_repeat(s, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, DW, DH);
    pixman_image_unref(s);
    pixman_image_unref(d);
    benchmark::DoNotOptimize(dst.data());
  }
  free(params);
}
BENCHMARK(BM_Resize_Pixman)->Unit(benchmark::kMillisecond);
#endif

#if MC_BENCH_SWSCALE
// libswscale "bilinear": a tent widened by the reduction, 14-bit weights normalised
// per output pixel; RGB goes through its YUV path internally.
void BM_Resize_Swscale(benchmark::State& st) {
  const auto& src = screen();
  std::vector<std::uint8_t> dst(std::size_t{DW} * DH * 4);
  SwsContext* c = sws_getContext(SW, SH, AV_PIX_FMT_RGBA, DW, DH, AV_PIX_FMT_RGBA,
                                 SWS_BILINEAR | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
  for (auto _ : st) {
    const std::uint8_t* sp[] = {src.pixels.data()};
    const int ss[] = {int(SW * 4)};
    std::uint8_t* dp[] = {dst.data()};
    const int ds[] = {int(DW * 4)};
    sws_scale(c, sp, ss, 0, SH, dp, ds);
    benchmark::DoNotOptimize(dst.data());
  }
  sws_freeContext(c);
}
BENCHMARK(BM_Resize_Swscale)->Unit(benchmark::kMillisecond);
#endif

#if MC_BENCH_VIPS
// libvips reduce with its linear kernel (widened by the shrink), one thread.
void BM_Resize_Vips(benchmark::State& st) {
  static bool ready = [] {
    VIPS_INIT("bench_frame");
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    return true;
  }();
  (void)ready;
  const auto& src = screen();
  for (auto _ : st) {
    VipsImage* in = vips_image_new_from_memory(src.pixels.data(), src.pixels.size(), SW, SH, 4, VIPS_FORMAT_UCHAR);
    VipsImage* out = nullptr;
    vips_reduce(in, &out, double(SW) / DW, double(SH) / DH, "kernel", VIPS_KERNEL_LINEAR, NULL);
    std::size_t len = 0;
    void* mem = vips_image_write_to_memory(out, &len);
    benchmark::DoNotOptimize(mem);
    g_free(mem);
    g_object_unref(out);
    g_object_unref(in);
  }
}
BENCHMARK(BM_Resize_Vips)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
