// The program's own start-up, told when the main page's first get_state is answered:
// prints the monotonic time (ms) of that answer, then runs on like the program.
#include <time.h>

#include <atomic>
#include <cstdio>

#include "main/app.hpp"

namespace {
double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}
}  // namespace

int main() {
  std::atomic<bool> seen{false};
  int status = mc::main::start_app(mc::manifest::build_app_context, mc::manifest::embedded_assets, [&](std::string_view name) {
    if (name == "get_state" && !seen.exchange(true)) {
      std::printf("READY %.3f\n", now_ms());
      std::fflush(stdout);
    }
  });
  std::fflush(stdout);
  std::_Exit(status);
}
