// The relay's own cost, through the real supervisor-side path (connect, session loop,
// action jobs on the blocking pool) against an in-process WebSocket peer on
// loopback:
//   1. "do" -> "result" round trip for a "wait" of 0 ms: median and p99;
//   2. a burst of 10,000 "do" messages: results per second, and that none is lost.
// Prints the figures with the goals and their ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
  bool emit(std::string_view, const mc::Json&) override { return true; }
  bool has_window(std::string_view) override { return false; }
  bool show_window(std::string_view) override { return true; }
  bool hide_window(std::string_view) override { return true; }
  bool focus_window(std::string_view) override { return true; }
  bool set_window_position(std::string_view, std::int32_t, std::int32_t) override { return true; }
  std::optional<mc::MonitorInfo> primary_monitor() override { return std::nullopt; }
  void notify(std::string_view, std::string_view) override {}
  void exit(int) override {}
};

using Ws = websocket::stream<beast::tcp_stream>;

bool is_result(const beast::flat_buffer& b) {
  std::string_view s(static_cast<const char*>(b.data().data()), b.data().size());
  return s.find("\"t\":\"result\"") != std::string_view::npos;
}

// The peer: accepts one relay connection, starts a session, then runs both measures.
asio::awaitable<void> peer(tcp::acceptor& acceptor, std::vector<double>& rtt_us, double& burst_secs,
                           int& burst_results) {
  Ws ws(co_await acceptor.async_accept(asio::use_awaitable));
  co_await ws.async_accept(asio::use_awaitable);
  ws.text(true);
  beast::flat_buffer buf;
  co_await ws.async_read(buf, asio::use_awaitable);  // hello
  buf.clear();
  co_await ws.async_write(asio::buffer(std::string(R"({"t":"session","session":"bench","kind":"agent"})")),
                          asio::use_awaitable);

  const std::string wait0 = R"({"t":"do","id":"x","action":{"type":"wait","ms":0}})";
  for (int i = 0; i < 3000; ++i) {
    auto start = Clock::now();
    co_await ws.async_write(asio::buffer(wait0), asio::use_awaitable);
    for (;;) {
      buf.clear();
      co_await ws.async_read(buf, asio::use_awaitable);
      if (is_result(buf)) break;  // pings and the like pass by
    }
    if (i >= 200) rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }

  // The burst: one writer, one reader, side by side on this thread.
  constexpr int kBurst = 10000;
  auto start = Clock::now();
  auto writer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBurst; ++i) {
      std::string m = R"({"t":"do","id":"b)" + std::to_string(i) + R"(","action":{"type":"wait","ms":0}})";
      co_await ws.async_write(asio::buffer(m), asio::use_awaitable);
    }
  };
  asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
  beast::flat_buffer rbuf;
  while (burst_results < kBurst) {
    rbuf.clear();
    co_await ws.async_read(rbuf, asio::use_awaitable);
    if (is_result(rbuf)) ++burst_results;
  }
  burst_secs = std::chrono::duration<double>(Clock::now() - start).count();
  beast::get_lowest_layer(ws).close();
}

}  // namespace

int main() {
  asio::io_context peer_io(1);
  tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::vector<double> rtt;
  double burst_secs = 0;
  int burst_results = 0;
  auto peer_done = asio::co_spawn(peer_io, peer(acceptor, rtt, burst_secs, burst_results), asio::use_future);
  std::thread peer_thread([&] { peer_io.run(); });

  mc::Runtime rt(std::getenv("MC_BENCH_WORKERS") ? unsigned(std::atoi(std::getenv("MC_BENCH_WORKERS"))) : 0u);
  mc::Inner inner;
  inner.config.server = "http://127.0.0.1:" + std::to_string(port);
  inner.config.token = "bench";
  inner.config.switches.record = false;
  const std::string server = inner.config.server;
  mc::SharedState state(std::move(inner));
  auto app = std::make_shared<NullApp>();
  mc::RelayOptions options;
  options.error_line = [](const std::string&) {};
  auto strand = asio::make_strand(rt.executor());
  auto client = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<bool> {
        auto r = co_await mc::connect_relay(mc::relay_url(server), std::chrono::seconds(5));
        if (!std::holds_alternative<std::shared_ptr<mc::RelayConnection>>(r)) {
          std::fprintf(stderr, "connect failed: %s\n", std::get<std::string>(r).c_str());
          co_return false;
        }
        co_return co_await mc::relay_session(std::get<std::shared_ptr<mc::RelayConnection>>(r), app, state,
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
  std::sort(rtt.begin(), rtt.end());
  const double median = rtt[rtt.size() / 2];
  const double p99 = rtt[static_cast<std::size_t>(rtt.size() * 0.99)];
  const double rate = burst_results / burst_secs;
  std::printf("do -> result round trip, wait 0 ms, %zu samples: median %.1f us, p99 %.1f us "
              "(goal: median < 300 us; %.1fx under)\n",
              rtt.size(), median, p99, 300.0 / median);
  std::printf("burst of 10000 do: %d results in %.3f s = %.0f results/s, lost %d "
              "(goal: > 20000/s; %.1fx over)\n",
              burst_results, burst_secs, rate, 10000 - burst_results, rate / 20000.0);
  rt.stop();
  return 0;
}
