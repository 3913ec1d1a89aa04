// The HTTP(S) client of the service requests.
//
// One call is one request on a new connection, dropped afterwards. "https" addresses
// speak TLS 1.2 or 1.3 with SNI and host-name verification against the program's
// built-in roots (tls::client_context); "http" addresses go in the clear. Redirects
// are returned like any other answer, never followed. There is no limit on how long a
// request takes as a whole, so a large upload finishes on a slow link; only a dead
// service or connection is given up on: name lookup, connection and TLS handshake
// together within HTTP_CONNECT_LIMIT, and after that no more than HTTP_IDLE_LIMIT
// without a byte sent or received.
//
// Error texts (what the commands pass on to the page):
//   "Invalid request: <reason>"                     nothing was sent
//   "Request to the service failed: <reason>"       lookup, connection, TLS, I/O, time
//                                                   limits ("no answer within 60 seconds")
//   "Invalid response from the service: <reason>"   the answer could not be read
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mc::commands {

inline constexpr std::chrono::seconds HTTP_CONNECT_LIMIT{60};
inline constexpr std::chrono::seconds HTTP_IDLE_LIMIT{60};
// Answers larger than this are refused rather than held in memory.
inline constexpr std::size_t HTTP_BODY_LIMIT = 64 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> authorization;  // the value of the Authorization header
  std::optional<std::string> json_body;      // sent as application/json when present
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
  bool success() const { return status >= 200 && status <= 299; }
};

// An answer, or the error text.
using HttpOutcome = Result<HttpResponse>;

// The commands always use the defaults; tests shorten them.
struct HttpLimits {
  std::chrono::steady_clock::duration connect = HTTP_CONNECT_LIMIT;  // lookup to TLS handshake
  std::chrono::steady_clock::duration idle = HTTP_IDLE_LIMIT;        // no byte moved either way
};

boost::asio::awaitable<HttpOutcome> send_request(HttpRequest request, HttpLimits limits = {});

// True when `value` may stand as an HTTP header value: no line break, no NUL and no
// other control character except the horizontal tab.
bool is_valid_header_value(std::string_view value);

// The parts of an http or https address.
struct ParsedUrl {
  bool tls = false;
  std::string host;    // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path and query, never empty
  std::string host_header;
};
// The URL, or "Invalid request: …".
Result<ParsedUrl> parse_url(std::string_view url);

// The whole body as one JSON value (white space around it allowed), or the client's
// decoding error text.
Result<Json> read_json_body(std::string_view body);

// The text in a service error body: the string under "error", when there is one.
std::optional<std::string> service_error_text(const Json& body);

}  // namespace mc::commands
