// Runs one action on the real desktop and reports how long it took:
//   desktop_probe [--repeat N] [--quiet] [--no-pauses] '<action JSON>'
// Prints the result (a PNG shortened to its length) on the first line, then
// "ms <median> <min> <max>" over the runs. --no-pauses replaces the actions' fixed
// pauses (activity guard, settle times) by nothing, so the figure is the action's own
// cost beyond them; the pauses asked for are printed as "paused <ms>" per run.
// Used by bench/desktop/run.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "actions/actions.hpp"
#include "core/json.hpp"
#include "platform/desktop.hpp"
#include "platform/linux/linux_desktop.hpp"

namespace {
class CountingSleeper final : public mc::platform::Sleeper {
 public:
  void sleep_ms(std::uint64_t ms) override { total += ms; }
  std::uint64_t total = 0;
};
}  // namespace

int main(int argc, char** argv) {
  int repeat = 1;
  bool quiet = false;
  bool no_pauses = false;
  std::string action_text;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--quiet")) {
      quiet = true;
    } else if (!std::strcmp(argv[i], "--no-pauses")) {
      no_pauses = true;
    } else {
      action_text = argv[i];
    }
  }
  auto action = mc::parse_relay(action_text);
  if (!action) {
    std::fprintf(stderr, "usage: desktop_probe [--repeat N] [--quiet] '<action JSON>'\n");
    return 2;
  }
  mc::platform::LinuxDesktop connected = mc::platform::connect_linux_desktop();
  auto desktop = connected.desktop;
  auto sleeper = std::make_shared<CountingSleeper>();
  if (no_pauses) desktop->sleeper = sleeper;
  mc::platform::set_desktop(desktop);
  for (const std::string& problem : connected.problems) std::fprintf(stderr, "%s\n", problem.c_str());

  mc::Session session;
  session.id = "probe";
  session.mode = "drive";
  mc::Switches switches;
  std::vector<double> ms;
  mc::Result<mc::Json> last = mc::fail("not run");
  for (int i = 0; i < repeat; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    last = mc::actions::run_action(*action, session, switches);
    auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  if (last.ok() && last->is_object() && last->contains("png") && (*last)["png"].is_string()) {
    const std::string& b64 = (*last)["png"].get_ref<const std::string&>();
    std::size_t pad = b64.size() >= 2 ? (b64[b64.size() - 1] == '=') + (b64[b64.size() - 2] == '=') : 0;
    std::printf("png_bytes %zu\n", b64.size() / 4 * 3 - pad);
  }
  if (!quiet) {
    mc::Json shown = last.ok() ? *last : mc::Json{{"error", last.error().message}};
    if (shown.is_object() && shown.contains("png") && shown["png"].is_string())
      shown["png"] = "<" + std::to_string(shown["png"].get<std::string>().size()) + " base64 characters>";
    std::cout << mc::to_text(shown) << "\n";
  }
  if (no_pauses) std::printf("paused %.1f\n", double(sleeper->total) / repeat);
  std::sort(ms.begin(), ms.end());
  std::printf("ms %.3f %.3f %.3f\n", ms[ms.size() / 2], ms.front(), ms.back());
  return last.ok() ? 0 : 1;
}
