// The main loop's longest stall while a page hands over the largest chat attachment.
//
// A real shell on the (test) desktop shows a page that reads a 26,214,400-byte file as
// the main page does (FileReader, base64) and sends it with chat_api, through the real
// command router, to an HTTP sink on loopback. A GLib timeout ticking every 10 ms on
// the main loop measures the largest gap between its ticks from just before the call
// until its answer. Prints the figures; exits with 1 when the request did not arrive
// whole or the call failed.
//
//   scripts/with-desktop build/bench/bridge/bench_bridge [ROUNDS]   (default 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "commands/commands.hpp"
#include "manifest/app_context.hpp"
#include "shell/shell.hpp"
#include "state/state.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t FILE_BYTES = 26'214'400;

const char* PAGE = R"(<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head>
<body><script src="bench.js"></script></body></html>)";

// Sorted keys, so the page's own JSON text has the length of what the program sends.
const char* SCRIPT = R"JS('use strict';
(async function () {
  var rounds = @ROUNDS@;
  var bytes = new Uint8Array(@BYTES@);
  var x = 2463534242;
  for (var i = 0; i < bytes.length; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; bytes[i] = x & 255; }
  var b64 = await new Promise(function (resolve) {
    var r = new FileReader();
    r.onload = function () { var u = String(r.result); resolve(u.slice(u.indexOf(',') + 1)); };
    r.readAsDataURL(new Blob([bytes]));
  });
  var body = { body: 'here it is', file: { b64: b64, mime: 'application/octet-stream', name: 'big.bin' }, thread: 't1' };
  var expected = JSON.stringify(body).length;
  for (var n = 0; n < rounds; n++) {
    await window.bridge.invoke('meter_start');
    var t0 = performance.now();
    var answer;
    try { answer = { ok: true, value: await window.bridge.invoke('chat_api', { path: '/api/device/chat', body: body }) }; }
    catch (e) { answer = { ok: false, error: String(e) }; }
    var ms = performance.now() - t0;
    await window.bridge.invoke('meter_stop', { answer: answer, page_ms: ms, expected: expected });
  }
  await window.bridge.invoke('done');
})();
)JS";

// A loopback HTTP server that reads each request whole and answers {"thread":"t1"}.
class Sink {
 public:
  Sink() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
      std::perror("sink");
      std::exit(2);
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
    thread_.detach();
  }
  int port() const { return port_; }
  std::vector<std::size_t> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }

 private:
  void serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[1 << 16];
      std::size_t head_end = std::string::npos, want = 0;
      for (;;) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
          head_end += 4;
          std::string head = in.substr(0, head_end);
          std::transform(head.begin(), head.end(), head.begin(), ::tolower);
          auto at = head.find("content-length:");
          want = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 15, nullptr, 10);
        }
        if (head_end != std::string::npos && in.size() - head_end >= want) break;
      }
      {
        std::lock_guard lk(mu_);
        bodies_.push_back(head_end == std::string::npos ? 0 : in.size() - head_end);
      }
      const char* answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
          "{\"thread\":\"t1\"}";
      (void)!write(c, answer, std::strlen(answer));
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::size_t> bodies_;
};

struct Meter {
  bool running = false;
  Clock::time_point last, started;
  double longest_ms = 0;
  guint source = 0;
};

gboolean tick(gpointer data) {
  auto* m = static_cast<Meter*>(data);
  auto now = Clock::now();
  if (m->running) m->longest_ms = std::max(m->longest_ms, std::chrono::duration<double, std::milli>(now - m->last).count());
  m->last = now;
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_bridge: needs a desktop (scripts/with-desktop)\n");
    return 2;
  }
  Sink sink;

  std::string script = SCRIPT;
  script.replace(script.find("@BYTES@"), 7, std::to_string(FILE_BYTES));
  script.replace(script.find("@ROUNDS@"), 8, std::to_string(rounds));
  mc::manifest::AssetTable t;
  t.add_plain("/index.html", PAGE);
  t.add_plain("/bench.js", script);
  t.add_plain("/indicator.html", "<!doctype html><title>ind</title>");
  t.global_script_hashes = {mc::manifest::script_hash(script), mc::manifest::script_hash("")};
  mc::manifest::AppContext ctx = mc::manifest::build_app_context(std::move(t));

  mc::state::Inner inner;
  inner.config.server = "http://127.0.0.1:" + std::to_string(sink.port());
  inner.config.token = "bench-token";
  mc::state::SharedState state(std::move(inner));

  Meter meter;
  std::vector<double> stalls, totals;
  int failures = 0;
  int seen_rounds = 0;
  mc::shell::Builder b;
  b.manage(state);
  b.invoke_handler([&](std::shared_ptr<mc::shell::App> app, std::string_view name, mc::Json args,
                       std::function<void(mc::Json)> resolve, std::function<void(std::string)> reject) {
    if (name == "meter_start") {
      meter.running = true;
      meter.longest_ms = 0;
      meter.last = meter.started = Clock::now();
      resolve(nullptr);
      return true;
    }
    if (name == "meter_stop") {
      tick(&meter);
      meter.running = false;
      ++seen_rounds;
      double total = std::chrono::duration<double, std::milli>(Clock::now() - meter.started).count();
      stalls.push_back(meter.longest_ms);
      totals.push_back(total);
      const mc::Json& answer = args["answer"];
      auto bodies = sink.bodies();
      std::size_t got = bodies.empty() ? 0 : bodies.back();
      std::size_t expected = args["expected"].get<std::size_t>();
      bool ok = answer.value("ok", false) && answer["value"] == mc::Json{{"thread", "t1"}} && got == expected &&
                bodies.size() == static_cast<std::size_t>(seen_rounds);
      if (!ok) ++failures;
      std::printf("round %d: longest main-loop stall %.1f ms; call %.0f ms; body %zu of %zu bytes%s\n", seen_rounds,
                  meter.longest_ms, total, got, expected, ok ? "" : "  FAILED");
      if (!answer.value("ok", false)) std::printf("  answer: %s\n", answer.dump().c_str());
      std::fflush(stdout);
      resolve(nullptr);
      return true;
    }
    if (name == "done") {
      resolve(nullptr);
      app->exit(0);
      return true;
    }
    mc::commands::CommandContext cc{app->executor(), app, state};
    auto reply = std::make_shared<mc::commands::CommandReply>(mc::commands::CommandReply{resolve, reject});
    return mc::commands::route_command(cc, name, std::move(args), std::move(reply));
  });
  b.setup([&](std::shared_ptr<mc::shell::App> app) -> mc::Result<mc::Done> {
    meter.source = g_timeout_add(10, tick, &meter);
    g_timeout_add_seconds(60 + 30 * rounds, +[](gpointer p) -> gboolean {
      std::fprintf(stderr, "bench_bridge: the page did not finish in time\n");
      static_cast<mc::shell::App*>(p)->exit(1);
      return G_SOURCE_REMOVE;
    }, app.get());
    return mc::done();
  });
  auto outcome = b.run(std::move(ctx));
  if (!outcome || outcome.value() != 0 || seen_rounds != rounds) return 1;
  std::sort(stalls.begin(), stalls.end());
  std::printf("attachment %zu bytes, %d rounds: longest stall median %.1f ms, worst %.1f ms (goal: 100 ms)\n",
              FILE_BYTES, rounds, stalls[stalls.size() / 2], stalls.back());
  return failures ? 1 : 0;
}
