// "screenshot" on the running X desktop: capture, PNG and base64, as the action
// gives it, N times in one fresh process. Prints one line per figure for the
// side-by-side script:
//   first_ms     the first screenshot of the process (after connecting)
//   screenshot_ms the median of the others
//   cpu_ms       CPU time per screenshot, every thread counted (after the first)
//   faults       page faults per screenshot (after the first)
//   png_bytes    the PNG file's size
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../process_usage.hpp"
#include "screen/screen.hpp"
#include "platform/linux/linux_desktop.hpp"

using mc::bench::Usage;
using mc::bench::usage;

int main(int argc, char** argv) {
  int runs = std::max(2, argc > 1 ? std::atoi(argv[1]) : 20);
  mc::platform::LinuxDesktop connected = mc::platform::connect_linux_desktop();
  mc::platform::set_desktop(connected.desktop);
  for (const std::string& problem : connected.problems) std::fprintf(stderr, "%s\n", problem.c_str());
  std::vector<double> ms;
  std::size_t png_chars = 0;
  Usage after_first{};
  for (int i = 0; i < runs; ++i) {
    if (i == 1) after_first = usage();
    auto t0 = std::chrono::steady_clock::now();
    auto shot = mc::screen::take_screenshot();
    auto t1 = std::chrono::steady_clock::now();
    if (!shot) {
      std::fprintf(stderr, "screenshot failed: %s\n", shot.error().message.c_str());
      return 1;
    }
    png_chars = (*shot)["png"].get_ref<const std::string&>().size();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const Usage end = usage();
  const double first = ms.front();
  ms.erase(ms.begin());
  std::sort(ms.begin(), ms.end());
  std::printf("first_ms %.2f\nscreenshot_ms %.2f\ncpu_ms %.2f\nfaults %.1f\npng_bytes %zu\n", first, ms[ms.size() / 2],
              (end.cpu_ms - after_first.cpu_ms) / (runs - 1), double(end.faults - after_first.faults) / (runs - 1),
              png_chars / 4 * 3);
  return 0;
}
