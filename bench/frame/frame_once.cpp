// Recording frames of the real X display, timed the way the recording takes them:
// main-display capture as RGBA (XShm through the X11 backend), resize, JPEG, base64. Prints the median and best of N frames in milliseconds, and writes the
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

#include "actions/screen.hpp"
#include "platform/desktop.hpp"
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
  auto desk = std::make_shared<mc::platform::Desktop>();
  desk->displays = x;
  desk->windows = x;
  desk->input_state = x;
  desk->input = x;
  mc::platform::set_desktop(desk);
  auto id = mc::actions::main_display();
  if (!id) {
    std::fprintf(stderr, "bench_frame_once: %s\n", id.error().message.c_str());
    return 2;
  }

  std::vector<double> total, capture;
  std::string last;
  std::uint32_t w = 0, h = 0;
  for (int i = 0; i < frames; ++i) {
    // The recording's own path: the main display's picture as RGBA, then the frame.
    const auto t0 = std::chrono::steady_clock::now();
    auto shot = mc::actions::capture_display(*id);
    if (!shot) {
      std::fprintf(stderr, "bench_frame_once: %s\n", shot.error().message.c_str());
      return 2;
    }
    mc::RgbaImage img{shot->width, shot->height, std::move(shot->pixels)};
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
  std::printf("screen %ux%u frames %d: frame median %.2f ms best %.2f ms (capture as RGBA %.2f ms)\n", w, h,
              frames, median(total), *std::min_element(total.begin(), total.end()), median(capture));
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
