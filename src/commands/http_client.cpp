#include "commands/http_client.hpp"

#include <limits>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "commands/http_client_tcp.hpp"
#include "core/address.hpp"
#include "core/lookup.hpp"
#include "relay/tls.hpp"

namespace mc::commands {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Failure invalid_request(std::string_view reason) {
  return fail("Invalid request: " + std::string(reason));
}
Failure request_failed(std::string_view reason) {
  return fail("Request to the service failed: " + std::string(reason));
}
Failure invalid_response(std::string_view reason) {
  return fail("Invalid response from the service: " + std::string(reason));
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes a URL path or query may not carry as they are.
bool needs_escape(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
         c == '}';
}

std::string escape_target(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string time_limit_text(std::chrono::steady_clock::duration limit) {
  auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (secs % 1000 == 0) {
    return "no answer within " + std::to_string(secs / 1000) + " seconds";
  }
  return "no answer within " + std::to_string(secs) + " milliseconds";
}

// A TCP stream that notes when the program last handed a byte to the socket or took one
// from it. Beast reports every transfer to the stream's rate policy; this one never
// limits and only keeps the time.
class activity_policy {
  friend class beast::rate_policy_access;
  static constexpr std::size_t all = std::numeric_limits<std::size_t>::max();

  std::size_t available_read_bytes() const noexcept { return all; }
  std::size_t available_write_bytes() const noexcept { return all; }
  void transfer_read_bytes(std::size_t n) noexcept { moved(n); }
  void transfer_write_bytes(std::size_t n) noexcept { moved(n); }
  void on_timer() noexcept {}
  void moved(std::size_t n) noexcept {
    if (n > 0) last_ = std::chrono::steady_clock::now();
  }

  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();

 public:
  std::chrono::steady_clock::time_point last_moved() const noexcept { return last_; }
};

using http_stream = beast::basic_stream<tcp, asio::any_io_executor, activity_policy>;

// Ends with true once nothing has moved on `tcp` for `idle`, after closing the socket so
// that the read or write in progress returns; cancelled (false) when the exchange ends.
// The socket's own writes are not enough to go by: the last megabytes of an upload sit
// in the kernel's buffers and drain over a slow link long after the last write, so the
// kernel's count of acknowledged and received bytes counts as movement too.
asio::awaitable<bool> idle_watch(http_stream& tcp, std::chrono::steady_clock::duration idle) {
  using namespace std::chrono;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto step = std::max<steady_clock::duration>(idle / 8, milliseconds(1));
  auto counted = tcp_bytes_moved(tcp.socket().native_handle());
  auto counted_at = steady_clock::now();
  for (;;) {
    timer.expires_after(step);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return false;
    const auto now = steady_clock::now();
    if (auto moved = tcp_bytes_moved(tcp.socket().native_handle()); moved != counted) {
      counted = moved;
      counted_at = now;
    }
    if (now - std::max(counted_at, tcp.rate_policy().last_moved()) >= idle) {
      error_code ignored;
      tcp.socket().close(ignored);
      co_return true;
    }
  }
}

// The request out and the answer in, on a connected (and, for https, handshaken) stream.
template <typename Stream>
asio::awaitable<HttpOutcome> transfer(Stream& stream, http_stream& tcp,
                                      http::request<http::string_body>& request) {
  auto [wec, written] = co_await http::async_write(stream, request, use_tuple);
  if (wec) co_return request_failed(wec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(HTTP_BODY_LIMIT);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (rec) {
    if (rec == http::error::body_limit) co_return invalid_response("the answer is too large");
    co_return request_failed(rec.message());
  }

  // The answer is complete; the connection is not reused, so it is dropped here
  // without waiting for the service to close its side.
  error_code ignored;
  tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcp.socket().close(ignored);

  auto& msg = parser.get();
  HttpResponse response;
  response.status = msg.result_int();
  response.body = std::move(msg.body());
  co_return response;
}

template <typename Stream>
asio::awaitable<HttpOutcome> exchange_on(Stream& stream, http_stream& tcp,
                                         const tcp::resolver::results_type& endpoints,
                                         http::request<http::string_body>& request,
                                         std::chrono::steady_clock::time_point connect_deadline,
                                         const HttpLimits& limits) {
  const Failure connect_timeout = request_failed(time_limit_text(limits.connect));

  // Connection and handshake share the lookup's deadline.
  tcp.expires_at(connect_deadline);
  auto [cec, ep] = co_await tcp.async_connect(endpoints, use_tuple);
  if (cec == beast::error::timeout) co_return connect_timeout;
  if (cec) co_return request_failed(cec.message());
  tcp.expires_at(connect_deadline);

  if constexpr (!std::is_same_v<Stream, http_stream>) {
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec == beast::error::timeout) co_return connect_timeout;
    if (hec) co_return request_failed(relay::tls::describe_handshake_error(stream, hec));
  }

  // From here on only silence ends the request, however long it takes as a whole.
  tcp.expires_never();
  auto ended = co_await (transfer(stream, tcp, request) || idle_watch(tcp, limits.idle));
  if (auto* outcome = std::get_if<HttpOutcome>(&ended)) co_return std::move(*outcome);
  co_return request_failed(time_limit_text(limits.idle));
}

asio::awaitable<HttpOutcome> exchange(ParsedUrl url, http::request<http::string_body> request,
                                      HttpLimits limits) {
  try {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + limits.connect;

    // Name lookup is not covered by the stream's own time limit.
    auto found = co_await resolve_with_deadline(url.host, url.port, deadline);
    if (!found) {
      if (lookup_fault(found.error()) == LookupFault::TimedOut) {
        co_return request_failed(time_limit_text(limits.connect));
      }
      co_return request_failed(found.error().message);
    }
    const Endpoints& endpoints = *found;

    if (url.tls) {
      auto ctx = relay::tls::client_context();
      asio::ssl::stream<http_stream> stream(ex, *ctx);
      if (Status prepared = relay::tls::prepare_client_stream(stream, url.host); !prepared) {
        co_return invalid_request(prepared.error().message);
      }
      co_return co_await exchange_on(stream, beast::get_lowest_layer(stream), endpoints, request,
                                     deadline, limits);
    }
    http_stream stream(ex);
    co_return co_await exchange_on(stream, stream, endpoints, request, deadline, limits);
  } catch (const std::exception& e) {
    co_return request_failed(e.what());
  }
}

// co_spawn needs a result it can construct empty, which a Result is not.
asio::awaitable<std::optional<HttpOutcome>> exchange_held(ParsedUrl url,
                                                          http::request<http::string_body> request,
                                                          HttpLimits limits) {
  co_return co_await exchange(std::move(url), std::move(request), limits);
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Result<ParsedUrl> parse_url(std::string_view url) {
  auto pieces = cut_url(url);
  if (!pieces) return invalid_request("the service address is not an http or https URL");
  std::string scheme;
  for (char c : pieces->scheme) scheme += lower(c);
  ParsedUrl out;
  if (scheme == "https") {
    out.tls = true;
  } else if (scheme != "http") {
    return invalid_request("the service address is not an http or https URL");
  }
  auto split = split_authority(pieces->authority, out.tls ? 443 : 80, HostChars::Unreserved,
                               HeaderPort::UnlessDefault);
  // Every fault of the address reads the same to the page; user information is one.
  if (!split || split->userinfo) return invalid_request("the service address is not a valid URL");
  out.host = std::move(split->host);
  out.port = split->port;
  out.host_header = std::move(split->host_header);
  out.target = escape_target(pieces->target);
  return out;
}

asio::awaitable<HttpOutcome> send_request(HttpRequest request, HttpLimits limits) {
  // Everything that can make the request unbuildable is checked before any connection.
  Result<ParsedUrl> parsed = parse_url(request.url);
  if (!parsed) co_return parsed.error();
  ParsedUrl url = std::move(*parsed);
  if (request.authorization && !is_valid_header_value(*request.authorization)) {
    co_return invalid_request("the Authorization header value is not a valid header value");
  }
  http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) co_return invalid_request("unknown method");

  http::request<http::string_body> msg{verb, url.target, 11};
  msg.set(http::field::host, url.host_header);
  msg.set(http::field::connection, "close");
  if (request.authorization) msg.set(http::field::authorization, *request.authorization);
  if (request.json_body) {
    msg.set(http::field::content_type, "application/json");
    msg.body() = std::move(*request.json_body);
  }
  msg.prepare_payload();

  // Beast's streams and their timers must not run on two threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<HttpOutcome> outcome = co_await asio::co_spawn(
      strand, exchange_held(std::move(url), std::move(msg), limits), asio::use_awaitable);
  co_return std::move(*outcome);
}

Result<Json> read_json_body(std::string_view body) {
  if (auto value = parse_relay(body)) return std::move(*value);
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return invalid_response("the answer has no JSON body");
  }
  return invalid_response("the answer is not JSON");
}

std::optional<std::string> service_error_text(const Json& body) { return get_text(body, "error"); }

}  // namespace mc::commands
