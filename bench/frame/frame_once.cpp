// Recording frames of the real X display, taken the way the recording takes them
// (capture_frame_jpeg: main-display capture through the X11 backend, resize, JPEG,
// base64), one after another in one process. Prints the median and best of N
// frames in milliseconds, the capture's own share, and the page faults and CPU time
// per frame; writes the last JPEG to the file given, for a look.
//
//   bench_frame_once [frames] [out.jpg]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "../process_usage.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "relay/recording.hpp"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}


}  // namespace

using mc::bench::Usage;
using mc::bench::usage;

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  mc::platform::LinuxDesktop connected = mc::platform::connect_linux_desktop();
  auto desk = connected.desktop;
  if (!desk || !desk->displays) {
    std::string problems;
    for (const std::string& problem : connected.problems) problems += (problems.empty() ? "" : "\n") + problem;
    std::fprintf(stderr, "bench_frame_once: no X display: %s\n", problems.c_str());
    return 2;
  }
  mc::platform::set_desktop(desk);

  std::vector<double> total, capture;
  std::string last;
  const Usage u0 = usage();
  for (int i = 0; i < frames; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = mc::relay::capture_frame_jpeg();
    total.push_back(ms_since(t0));
    if (!out) {
      std::fprintf(stderr, "bench_frame_once: %s\n", out.error().message.c_str());
      return 2;
    }
    last = std::move(*out);
  }
  const Usage u1 = usage();
  // The capture alone, as the recording's hook gives it (the picture lent in place).
  std::uint32_t w = 0, h = 0;
  for (int i = 0; i < frames; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto shot = mc::relay::capture_main_display_rgba();
    capture.push_back(ms_since(t0));
    if (const auto* img = shot ? &*shot : nullptr) {
      w = img->width;
      h = img->height;
    }
  }
  std::printf(
      "screen %ux%u frames %d: frame median %.2f ms best %.2f ms (capture %.2f ms); per frame %.1f page faults, "
      "%.2f ms CPU\n",
      w, h, frames, median(total), *std::min_element(total.begin(), total.end()), median(capture),
      double(u1.faults - u0.faults) / frames, (u1.cpu_ms - u0.cpu_ms) / frames);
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
