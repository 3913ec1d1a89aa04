#include "relay/connect.hpp"

#include <array>
#include <memory>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/address.hpp"
#include "core/lookup.hpp"
#include "relay/close_watch.hpp"
#include "relay/tls.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace mc::relay {

namespace {

constexpr auto TIMEOUT_TEXT = "the connection attempt timed out";

// How many bytes still below a failed WebSocket stream are read for the service's close
// frame: more than a socket's receive buffer holds.
constexpr std::size_t CLOSE_DRAIN_LIMIT = 16 * 1024 * 1024;

bool is_uri_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string io_text(const error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == boost::system::system_category()) {
    text += " (os error " + std::to_string(ec.value()) + ")";
  }
  return "IO error: " + text;
}

template <typename Ws>
class WsConnection final : public RelayConnection {
 public:
  explicit WsConnection(Ws ws) : ws_(std::move(ws)), grace_(ws_.get_executor()) {
    // The close status is taken as the frame arrives: the read that carries it may
    // still fail afterwards, while Beast answers the close and tears the stream down.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || close_) return;
      CloseStatus status;
      const auto code = ws_.reason().code;
      if (code != websocket::close_code::none) status.code = static_cast<std::uint16_t>(code);
      close_ = status;
      // A service that never ends the connection after its close must not hold the
      // read (and so the session) for ever.
      grace_.expires_after(CLOSE_GRACE);
      grace_.async_wait([alive = std::weak_ptr<WsConnection*>(self_)](error_code ec) {
        if (auto self = alive.lock(); self && !ec) (*self)->abort();
      });
    });
  }
  // The callbacks hold `this`.
  WsConnection(WsConnection&&) = delete;

  asio::awaitable<void> write_text(std::string_view text) override {
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::use_awaitable);
  }

  asio::awaitable<RelayFrame> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    RelayFrame frame;
    // A read that failed for the connection's sake (not the service's framing) may have
    // left the service's close frame unread: after a failed write the stream reads no
    // more, and what it had read is dropped unparsed.
    const bool framing = ec && ec.category() == make_error_code(websocket::error::closed).category();
    if (ec && !close_ && !framing) drain();
    if (close_ || (ec && !framing && scanner().close())) {
      grace_.cancel();
      frame.kind = RelayFrame::Kind::Close;
      frame.close_code = close_ ? close_->code : scanner().close()->code;
      co_return frame;
    }
    if (ec == asio::error::eof || ec == http::error::end_of_stream) {
      frame.kind = RelayFrame::Kind::End;
      co_return frame;
    }
    if (ec) {
      frame.kind = RelayFrame::Kind::Error;
      frame.text = ec.message();
      co_return frame;
    }
    frame.kind = ws_.got_text() ? RelayFrame::Kind::Text : RelayFrame::Kind::Binary;
    if (frame.kind == RelayFrame::Kind::Text) frame.text = beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    // The buffer keeps the size of the largest message; after a large one it goes.
    constexpr std::size_t KEPT_BUFFER = 1 << 20;
    if (buffer_.capacity() > KEPT_BUFFER) buffer_.shrink_to_fit();
    co_return frame;
  }

  std::optional<CloseStatus> close_received() const override {
    if (close_) return close_;
    return scanner().close();
  }

  std::optional<std::uint64_t> bytes_sent() const override { return ws_.next_layer().bytes_written(); }

  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  const CloseScanner& scanner() const { return ws_.next_layer().scanner(); }

  // Reads, without waiting, what has already arrived below the WebSocket stream and
  // shows it to the scanner. Whatever the service sent before the connection ended is
  // there by the time a read or write meets that end; a second wait for it on a socket
  // that has reported its end would not be woken. Once per connection.
  void drain() {
    CloseScanner& seen = ws_.next_layer().scanner();
    if (drained_ || seen.finished()) return;
    drained_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).socket().non_blocking(true, ec);
    if (ec) return;
    auto& below = ws_.next_layer().next_layer();
    std::array<unsigned char, 4096> chunk;
    for (std::size_t total = 0; !seen.finished() && total < CLOSE_DRAIN_LIMIT;) {
      const std::size_t n = below.read_some(asio::buffer(chunk), ec);
      seen.feed(chunk.data(), n);
      total += n;
      if (ec) break;
    }
  }

  Ws ws_;
  beast::flat_buffer buffer_;
  bool drained_ = false;
  std::optional<CloseStatus> close_;
  asio::steady_timer grace_;
  // The grace timer's handler can run after the connection is gone: it finds this
  // expired then.
  std::shared_ptr<WsConnection*> self_ = std::make_shared<WsConnection*>(this);
};

using PlainWs = websocket::stream<CloseWatch<beast::tcp_stream>>;
using TlsWs = websocket::stream<CloseWatch<asio::ssl::stream<beast::tcp_stream>>>;

// The opening handshake on an already connected (and for wss, TLS) stream.
template <typename Ws>
asio::awaitable<Status> upgrade(Ws& ws, const RelayAddress& addr,
                                std::chrono::steady_clock::time_point deadline) {
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(http::field::connection, "Upgrade");
  }));
  ws.auto_fragment(false);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, addr.host_header, addr.target,
                                          asio::as_tuple(asio::use_awaitable));
  if (ec == beast::error::timeout || (ec && std::chrono::steady_clock::now() >= deadline)) {
    co_return fail(std::string("IO error: ") + TIMEOUT_TEXT);
  }
  if (ec == websocket::error::upgrade_declined) {
    unsigned status = res.result_int();
    co_return fail("HTTP error: " + std::to_string(status) + " " +
                   std::string(http::obsolete_reason(res.result())));
  }
  if (ec == http::error::end_of_stream || ec == asio::error::eof) {
    co_return fail("WebSocket protocol error: Handshake not finished");
  }
  if (ec && ec.category() == make_error_code(websocket::error::closed).category()) {
    co_return fail("WebSocket protocol error: " + ec.message());
  }
  if (ec && ec.category() == make_error_code(http::error::bad_version).category()) {
    co_return fail("HTTP format error: " + ec.message());
  }
  if (ec) co_return fail(io_text(ec));
  if (res.find(http::field::sec_websocket_protocol) != res.end()) {
    co_return fail(
        "WebSocket protocol error: SubProtocol error: Server sent a subprotocol but none was "
        "requested");
  }
  co_return done();
}

}  // namespace

std::string relay_url(std::string_view server) {
  std::string url(server);
  if (std::size_t at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  url += RELAY_PATH;
  return url;
}

Result<RelayAddress> parse_relay_address(std::string_view url) {
  if (url.empty()) return fail("HTTP format error: empty string");
  for (char c : url) {
    if (!is_uri_char(static_cast<unsigned char>(c))) {
      return fail("HTTP format error: invalid uri character");
    }
  }
  if (url.front() == '/') return fail("URL error: No host name in the URL");
  auto pieces = cut_url(url);
  if (!pieces) return fail("HTTP format error: invalid format");
  std::string_view scheme = pieces->scheme;
  if (scheme.empty() || !is_alpha(scheme.front())) {
    return fail("HTTP format error: invalid scheme");
  }
  for (char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return fail("HTTP format error: invalid scheme");
    }
  }

  // The authority's faults come before an unsupported scheme.
  RelayAddress addr;
  addr.scheme = std::string(scheme);
  addr.tls = scheme == "wss";
  auto split = split_authority(pieces->authority, addr.tls ? 443 : 80, HostChars::RegName,
                               HeaderPort::WhenWritten);
  if (!split) {
    switch (address_fault(split.error())) {
      case AddressFault::EmptyHost: return fail("URL error: URL contains empty host name");
      case AddressFault::BadPort: return fail("HTTP format error: invalid port");
      case AddressFault::BadHost: return fail("HTTP format error: invalid authority");
      case AddressFault::NoHost:
      default: return fail("URL error: No host name in the URL");
    }
  }
  if (scheme != "ws" && scheme != "wss") return fail("URL error: URL scheme not supported");
  addr.host = std::move(split->host);
  addr.port = split->port;
  addr.port_written = split->port_written;
  addr.host_header = std::move(split->host_header);
  addr.target = std::move(pieces->target);
  return addr;
}

asio::awaitable<Result<std::shared_ptr<RelayConnection>>> connect_relay(
    std::string url, std::chrono::steady_clock::duration timeout) {
  using Connected = Result<std::shared_ptr<RelayConnection>>;
  auto parsed = parse_relay_address(url);
  if (!parsed) co_return Connected(parsed.error());
  const RelayAddress& addr = parsed.value();

  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  // Name lookup, bounded by the same deadline.
  auto found = co_await resolve_with_deadline(addr.host, addr.port, deadline);
  if (!found) {
    if (lookup_fault(found.error()) == LookupFault::TimedOut) {
      co_return Connected(fail(std::string("IO error: ") + TIMEOUT_TEXT));
    }
    co_return Connected(fail("IO error: failed to lookup address information: " + found.error().message));
  }
  const Endpoints& results = *found;
  if (results.empty()) co_return Connected(fail("IO error: could not resolve to any address"));

  beast::tcp_stream tcp_stream(ex);
  tcp_stream.expires_at(deadline);
  auto [cec, endpoint] =
      co_await tcp_stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cec == beast::error::timeout || (cec && std::chrono::steady_clock::now() >= deadline)) co_return Connected(fail(std::string("IO error: ") + TIMEOUT_TEXT));
  if (cec) co_return Connected(fail(io_text(cec)));
  // A kernel without the option keeps its own (large) send queue; nothing else changes.
  const int unsent_limit = UNSENT_LIMIT_BYTES;
  (void)::setsockopt(tcp_stream.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_limit,
                     sizeof unsent_limit);

  if (!addr.tls) {
    PlainWs ws(std::move(tcp_stream));
    if (Status up = co_await upgrade(ws, addr, deadline); !up) co_return Connected(up.error());
    beast::get_lowest_layer(ws).expires_never();
    co_return Connected(std::make_shared<WsConnection<PlainWs>>(std::move(ws)));
  }

  auto ctx = tls::client_context();
  TlsWs ws(std::move(tcp_stream), *ctx);
  auto& tls_stream = ws.next_layer().next_layer();
  if (Status prepared = tls::prepare_client_stream(tls_stream, addr.host); !prepared) {
    co_return Connected(fail("TLS error: " + prepared.error().message));
  }
  auto [hec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client,
                                                        asio::as_tuple(asio::use_awaitable));
  if (hec == beast::error::timeout || (hec && std::chrono::steady_clock::now() >= deadline)) co_return Connected(fail(std::string("IO error: ") + TIMEOUT_TEXT));
  if (hec) co_return Connected(fail("IO error: " + tls::describe_handshake_error(tls_stream, hec)));
  if (Status up = co_await upgrade(ws, addr, deadline); !up) co_return Connected(up.error());
  beast::get_lowest_layer(ws).expires_never();
  // The context must live as long as the stream: keep it with the connection.
  struct Owned final : RelayConnection {
    std::shared_ptr<asio::ssl::context> ctx;
    WsConnection<TlsWs> conn;
    Owned(std::shared_ptr<asio::ssl::context> c, TlsWs ws) : ctx(std::move(c)), conn(std::move(ws)) {}
    asio::awaitable<void> write_text(std::string_view text) override { return conn.write_text(text); }
    asio::awaitable<RelayFrame> read() override { return conn.read(); }
    std::optional<CloseStatus> close_received() const override { return conn.close_received(); }
    void abort() override { conn.abort(); }
    std::optional<std::uint64_t> bytes_sent() const override { return conn.bytes_sent(); }
  };
  co_return Connected(std::make_shared<Owned>(ctx, std::move(ws)));
}

}  // namespace mc::relay
