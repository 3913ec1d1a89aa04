// "screenshot" on the running X desktop: capture, PNG and base64, as the action
// gives it. Prints one line per figure for the side-by-side script:
//   screenshot_ms <median>  png_bytes <size>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "actions/encode.hpp"
#include "actions/screen.hpp"
#include "platform/x11/linux_desktop.hpp"

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string problems;
  mc::platform::set_desktop(mc::platform::connect_linux_desktop(&problems));
  if (!problems.empty()) std::fprintf(stderr, "%s\n", problems.c_str());
  std::vector<double> ms;
  std::size_t png_chars = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto shot = mc::actions::take_screenshot();
    auto t1 = std::chrono::steady_clock::now();
    if (!shot) {
      std::fprintf(stderr, "screenshot failed: %s\n", shot.error().message.c_str());
      return 1;
    }
    png_chars = (*shot)["png"].get_ref<const std::string&>().size();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  // Where the time goes: capture with conversion, then the encoding alone.
  std::vector<double> cap, enc, raw;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto image = mc::platform::desktop()->displays->capture(*mc::actions::main_display());
    auto t1 = std::chrono::steady_clock::now();
    raw.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto display = mc::actions::main_display();
    auto image = mc::actions::capture_display(*display);
    auto t1 = std::chrono::steady_clock::now();
    auto png = mc::actions::encode_png(image->pixels.data(), image->width, image->height);
    auto b64 = mc::actions::base64(png->data(), png->size());
    auto t2 = std::chrono::steady_clock::now();
    cap.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    enc.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(raw.begin(), raw.end());
  std::printf("backend_capture_ms %.2f\n", raw[raw.size() / 2]);
  std::sort(cap.begin(), cap.end());
  std::sort(enc.begin(), enc.end());
  std::printf("capture_ms %.2f\nencode_ms %.2f\n", cap[cap.size() / 2], enc[enc.size() / 2]);
  std::sort(ms.begin(), ms.end());
  std::printf("screenshot_ms %.2f\npng_bytes %zu\n", ms[ms.size() / 2], png_chars / 4 * 3);
  return 0;
}
