// Recording frames of the real X display, timed: XShm capture, RGBA, resize, JPEG,
// base64. Prints the median and best of N frames in milliseconds, and writes the
// last JPEG to the file given, for a look.
//
//   bench_frame_once [frames] [out.jpg]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "platform/x11/x11_desktop.hpp"
#include "relay/frame.hpp"

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::string why;
  auto x = mc::platform::x11::X11Backend::connect(&why);
  if (!x) {
    std::fprintf(stderr, "bench_frame_once: %s\n", why.c_str());
    return 2;
  }
  auto list = x->active_displays(16);
  if (!list || list->empty()) {
    std::fprintf(stderr, "bench_frame_once: no display\n");
    return 2;
  }
  auto id = list->front();
  for (auto d : *list)
    if (x->is_main(d)) id = d;

  std::vector<double> total, capture, grab;
  std::string last;
  std::uint32_t w = 0, h = 0;
  for (int i = 0; i < frames; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto raw = x->capture(id);
    if (!raw) {
      std::fprintf(stderr, "bench_frame_once: %s\n", raw.error().message.c_str());
      return 2;
    }
    const auto tc = std::chrono::steady_clock::now();
    grab.push_back(std::chrono::duration<double, std::milli>(tc - t0).count());
    mc::RgbaImage img{raw->width, raw->height, std::vector<std::uint8_t>(std::size_t{raw->width} * raw->height * 4)};
    for (std::uint32_t y = 0; y < raw->height; ++y) {
      const std::uint8_t* s = raw->data.data() + y * raw->stride;
      std::uint8_t* d = img.pixels.data() + std::size_t{y} * raw->width * 4;
      const bool bgr = raw->layout == mc::platform::PixelLayout::Bgra || raw->layout == mc::platform::PixelLayout::Bgrx;
      for (std::uint32_t px = 0; px < raw->width; ++px) {
        d[px * 4 + 0] = s[px * 4 + (bgr ? 2 : 0)];
        d[px * 4 + 1] = s[px * 4 + 1];
        d[px * 4 + 2] = s[px * 4 + (bgr ? 0 : 2)];
        d[px * 4 + 3] = 255;
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    auto out = mc::encode_frame(img);
    const auto t2 = std::chrono::steady_clock::now();
    if (auto* e = std::get_if<mc::FrameError>(&out)) {
      std::fprintf(stderr, "bench_frame_once: %s\n", e->text.c_str());
      return 2;
    }
    last = std::move(std::get<std::string>(out));
    w = img.width;
    h = img.height;
    capture.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    total.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("screen %ux%u frames %d: frame median %.2f ms best %.2f ms (capture %.2f ms, +RGBA %.2f ms)\n", w, h,
              frames, median(total), *std::min_element(total.begin(), total.end()), median(grab), median(capture));
  if (argc > 2) {
    std::vector<unsigned char> bytes(last.size());
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(last.data()), int(last.size()));
    std::size_t size = n > 0 ? std::size_t(n) : 0;
    while (!last.empty() && last.back() == '=' && size > 0) {
      last.pop_back();
      --size;
    }
    if (FILE* f = std::fopen(argv[2], "wb")) {
      std::fwrite(bytes.data(), 1, size, f);
      std::fclose(f);
    }
  }
  return 0;
}
