// The relay's own cost, through the real supervisor-side path (connect, session loop,
// action jobs) against an in-process WebSocket peer on loopback:
//   1. "do" -> "result" round trip for a "wait" of 0 ms: median and p99;
//   2. bursts of "do" messages (wait 0 ms): distinct ids answered per second, and how
//      many ids got no answer before the deadline (or more than one).
// Prints the figures with the goals and their ratios; exits with 1 when an id is lost.
//
//   bench_relay [--rtt N] [--workers N] [BURST ...]   (default bursts: 10000 50000)
// MC_BENCH_WORKERS sets the runtime's worker count too; 0 or unset: the default.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/runtime.hpp"
#include "relay/connect.hpp"
#include "relay/session.hpp"
#include "state/state.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class NullApp : public mc::AppHandle {
 public:
  mc::Result<mc::Done> emit(std::string_view, const mc::Json&) override { return mc::done(); }
  bool has_window(std::string_view) override { return false; }
  mc::Result<mc::Done> show_window(std::string_view) override { return mc::done(); }
  mc::Result<mc::Done> hide_window(std::string_view) override { return mc::done(); }
  mc::Result<mc::Done> focus_window(std::string_view) override { return mc::done(); }
  mc::Result<mc::Done> set_window_position(std::string_view, std::int32_t, std::int32_t) override { return mc::done(); }
  std::optional<mc::MonitorInfo> primary_monitor() override { return std::nullopt; }
  void notify(std::string_view, std::string_view) override {}
  void exit(int) override {}
};

using Ws = websocket::stream<beast::tcp_stream>;

// A burst gives up this long after its last new answer.
constexpr auto QUIET = std::chrono::seconds(5);

// The number after `prefix` in the `id` of a "result" text; -1 for any other text.
long result_number(std::string_view text, std::string_view prefix) {
  if (text.find("\"t\":\"result\"") == std::string_view::npos) return -1;
  std::string key = "\"id\":\"" + std::string(prefix);
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return -1;
  const char* p = text.data() + at + key.size();
  long n = -1;
  auto [end, err] = std::from_chars(p, text.data() + text.size(), n);
  if (err != std::errc() || end == text.data() + text.size() || *end != '"') return -1;
  return n;
}

std::string wait0(const std::string& id) {
  return R"({"t":"do","id":")" + id + R"(","action":{"type":"wait","ms":0}})";
}

struct Burst {
  int size = 0;
  int distinct = 0;
  int duplicates = 0;
  double secs = 0;  // first write to the last new answer
  bool timed_out = false;
};

struct Figures {
  std::vector<double> rtt_us;
  std::vector<Burst> bursts;
};

// The peer: accepts one relay connection, starts a session, then runs the measures.
asio::awaitable<void> peer(tcp::acceptor& acceptor, int rtt_count, std::vector<int> sizes, Figures& out) {
  auto ex = co_await asio::this_coro::executor;
  Ws ws(co_await acceptor.async_accept(asio::use_awaitable));
  co_await ws.async_accept(asio::use_awaitable);
  ws.text(true);
  beast::flat_buffer buf;
  co_await ws.async_read(buf, asio::use_awaitable);  // hello
  buf.clear();
  co_await ws.async_write(asio::buffer(std::string(R"({"t":"session","session":"bench","kind":"agent"})")),
                          asio::use_awaitable);

  for (int i = 0; i < rtt_count; ++i) {
    const std::string m = wait0("r" + std::to_string(i));
    auto start = Clock::now();
    co_await ws.async_write(asio::buffer(m), asio::use_awaitable);
    for (;;) {
      buf.clear();
      co_await ws.async_read(buf, asio::use_awaitable);
      if (result_number(beast::buffers_to_string(buf.data()), "r") == i) break;  // pings pass by
    }
    if (i >= rtt_count / 15) {
      out.rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }

  for (std::size_t b = 0; b < sizes.size(); ++b) {
    const int size = sizes[b];
    const std::string prefix = "b" + std::to_string(b) + "-";
    Burst burst;
    burst.size = size;
    std::vector<char> seen(static_cast<std::size_t>(size), 0);
    auto write_done = std::make_shared<bool>(false);
    // One writer, one reader, side by side on this thread.
    auto writer = [&ws, size, prefix, write_done]() -> asio::awaitable<void> {
      for (int i = 0; i < size; ++i) {
        co_await ws.async_write(asio::buffer(wait0(prefix + std::to_string(i))), asio::use_awaitable);
      }
      *write_done = true;
    };
    // Ends the reading when no new id came for QUIET: a lost answer shows as a
    // count instead of a hang. Closing the socket also ends the session.
    auto last_new = std::make_shared<Clock::time_point>(Clock::now());
    auto finished = std::make_shared<bool>(false);
    auto watchdog = [&ws, last_new, finished, &burst]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!*finished) {
        t.expires_after(std::chrono::milliseconds(200));
        co_await t.async_wait(asio::use_awaitable);
        if (!*finished && Clock::now() - *last_new > QUIET) {
          burst.timed_out = true;
          beast::get_lowest_layer(ws).close();
          co_return;
        }
      }
    };
    const auto start = Clock::now();
    asio::co_spawn(ex, writer(), asio::detached);
    asio::co_spawn(ex, watchdog(), asio::detached);
    beast::flat_buffer rbuf;
    while (burst.distinct < size) {
      rbuf.clear();
      auto [ec, n] = co_await ws.async_read(rbuf, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      long k = result_number(beast::buffers_to_string(rbuf.data()), prefix);
      if (k < 0 || k >= size) continue;
      if (seen[static_cast<std::size_t>(k)]) {
        ++burst.duplicates;
        continue;
      }
      seen[static_cast<std::size_t>(k)] = 1;
      ++burst.distinct;
      *last_new = Clock::now();
    }
    *finished = true;
    burst.secs = std::chrono::duration<double>(*last_new - start).count();
    out.bursts.push_back(burst);
    if (burst.timed_out) break;  // the connection is gone
    // Let the writer finish before the next burst (it has, once every id came back).
    while (!*write_done) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  beast::get_lowest_layer(ws).close();
}

int usage() {
  std::fprintf(stderr, "usage: bench_relay [--rtt N] [--workers N] [BURST ...]\n");
  return 2;
}

bool parse_count(const char* text, int& out) {
  const char* end = text + std::strlen(text);
  auto [p, err] = std::from_chars(text, end, out);
  return err == std::errc() && p == end && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rtt_count = 3000;
  int workers = 0;
  if (const char* w = std::getenv("MC_BENCH_WORKERS"); w && !parse_count(w, workers)) return usage();
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--rtt" || a == "--workers") && i + 1 < argc) {
      if (!parse_count(argv[++i], a == "--rtt" ? rtt_count : workers)) return usage();
    } else {
      int n = 0;
      if (!parse_count(argv[i], n) || n == 0) return usage();
      sizes.push_back(n);
    }
  }
  if (sizes.empty()) sizes = {10000, 50000};

  asio::io_context peer_io(1);
  tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  Figures figures;
  auto peer_done = asio::co_spawn(peer_io, peer(acceptor, rtt_count, sizes, figures), asio::use_future);
  std::thread peer_thread([&] { peer_io.run(); });

  mc::Runtime rt(static_cast<unsigned>(workers));
  mc::state::Inner inner;
  inner.config.server = "http://127.0.0.1:" + std::to_string(port);
  inner.config.token = "bench";
  inner.config.switches.record = false;
  const std::string server = inner.config.server;
  mc::state::SharedState state(std::move(inner));
  auto app = std::make_shared<NullApp>();
  mc::relay::RelayOptions options;
  options.error_line = [](const std::string&) {};
  auto strand = asio::make_strand(rt.executor());
  auto client = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<bool> {
        auto r = co_await mc::relay::connect_relay(mc::relay::relay_url(server), std::chrono::seconds(5));
        if (!r) {
          std::fprintf(stderr, "connect failed: %s\n", r.error().message.c_str());
          co_return false;
        }
        co_return co_await mc::relay::relay_session(r.value(), app, state,
                                                    "bench", options);
      },
      asio::use_future);
  (void)client;

  peer_done.wait();
  peer_thread.join();
  try {
    peer_done.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer failed: %s\n", e.what());
    return 1;
  }
  if (!figures.rtt_us.empty()) {
    auto& rtt = figures.rtt_us;
    std::sort(rtt.begin(), rtt.end());
    const double median = rtt[rtt.size() / 2];
    const double p99 = rtt[static_cast<std::size_t>(static_cast<double>(rtt.size()) * 0.99)];
    std::printf("do -> result round trip, wait 0 ms, %zu samples: median %.1f us, p99 %.1f us "
                "(goal: median < 300 us; %.1fx under)\n",
                rtt.size(), median, p99, 300.0 / median);
  }
  bool lost_any = false;
  for (const Burst& b : figures.bursts) {
    const double rate = b.secs > 0 ? b.distinct / b.secs : 0;
    const int lost = b.size - b.distinct;
    lost_any = lost_any || lost > 0;
    std::printf("burst of %d do: %d distinct ids answered in %.3f s = %.0f/s, lost %d, duplicates %d%s "
                "(goal: > 25000/s, none lost; %.2fx)\n",
                b.size, b.distinct, b.secs, rate, lost, b.duplicates,
                b.timed_out ? ", gave up after 5 s without a new answer" : "", rate / 25000.0);
  }
  rt.stop();
  return lost_any ? 1 : 0;
}
