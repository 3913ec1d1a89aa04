// The WebSocket client of the relay: parsing the relay address, the opening
// handshake over TCP ("ws") or TLS ("wss"), and the open connection as the session
// loop uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace mc::relay {

inline constexpr std::string_view RELAY_PATH = "/relay";

// The relay address of a server address: the first "http" (lower case, anywhere)
// becomes "ws", then "/relay" is appended to the whole text.
std::string relay_url(std::string_view server);

// A ws/wss address split into what the handshake needs.
struct RelayAddress {
  std::string scheme;       // as written
  std::string host;         // a name in lower case; an IPv6 literal as written, without brackets
  std::uint16_t port = 0;   // the default port of the scheme when none is written
  bool port_written = false;
  std::string host_header;  // host, with its port when the address names one
  std::string target;       // path and query; "/" when empty
  bool tls = false;
};

// Parses `url`; on failure the one-line description with its class text
// ("URL error: …", "HTTP format error: …").
Result<RelayAddress> parse_relay_address(std::string_view url);

// What arrives on the connection, as the session loop sees it.
struct RelayFrame {
  enum class Kind {
    Text,    // a text frame; `text` holds it
    Binary,  // a binary frame (dropped by the loop)
    Close,   // a close frame; `close_code` when it had a status
    End,     // the stream ended without a close frame
    Error,   // a read error; `text` holds its description
  };
  Kind kind = Kind::Text;
  std::string text;
  std::optional<std::uint16_t> close_code;
};

// How long a service that has sent its close frame gets to end the connection before
// the client closes the socket itself.
inline constexpr std::chrono::seconds CLOSE_GRACE{5};

// What the kernel may hold of the connection's writes before it has sent it: a write
// ends once the rest fits under this, so the loop, not the kernel, holds the backlog of
// a slow link, and what the loop writes next (an answer, a "stop") waits behind at most
// this much beside what is already on the wire.
inline constexpr int UNSENT_LIMIT_BYTES = 64 * 1024;

// The status of the first close frame the service sent; no code when it had none.
struct CloseStatus {
  std::optional<std::uint16_t> code;
};

// One open WebSocket connection. One read and one write may be in flight at a time,
// from the same strand.
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  // Writes one text frame. Throws boost::system::system_error on failure.
  virtual boost::asio::awaitable<void> write_text(std::string_view text) = 0;
  // Reads the next frame; never throws for the connection's own failures. Once the
  // service's close frame has arrived, the read ends with that frame, whatever else
  // went wrong while the connection was torn down (a reset, no TLS close_notify).
  virtual boost::asio::awaitable<RelayFrame> read() = 0;
  // The service's close frame, from the moment it arrived (also while a read is
  // still tearing the connection down).
  virtual std::optional<CloseStatus> close_received() const = 0;
  // Closes the socket at once, without a close frame. Pending reads and writes end.
  virtual void abort() = 0;
  // Bytes of the connection's writes that the network has taken so far, for telling a
  // slow write from one that stands still; none when the connection cannot tell.
  virtual std::optional<std::uint64_t> bytes_sent() const { return std::nullopt; }
};

// Opens the relay connection: lookup, TCP connect to each address in turn, TLS with
// the built-in roots for "wss", the opening handshake with only the standard
// headers. The whole attempt is bounded by `timeout`. On failure the one-line
// description with its class text ("IO error: …", "TLS error: …", "URL error: …",
// "HTTP format error: …", "HTTP error: …", "WebSocket protocol error: …").
boost::asio::awaitable<Result<std::shared_ptr<RelayConnection>>> connect_relay(
    std::string url, std::chrono::steady_clock::duration timeout);

}  // namespace mc::relay
