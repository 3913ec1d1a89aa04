// Watching the bytes the service sends for its first close frame, below the WebSocket
// stream. Once a write has failed the WebSocket stream refuses to read on, so a close
// frame that had already arrived (in the stream's buffer, or still in the socket) would
// be lost; the close status is what tells the program it was unpaired.
//
//   websocket::stream<CloseWatch<beast::tcp_stream>> ws(std::move(tcp));
//   ...
//   if (auto status = ws.next_layer().scanner().close()) { ... }
//   // after the stream failed: read ws.next_layer().next_layer() directly and feed
//   // the scanner with what arrives
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "relay/connect.hpp"

namespace mc::relay {

// Follows the frames of a client connection's incoming bytes: the HTTP response up to
// its blank line, then server frames (unmasked), headers parsed and payloads skipped.
// Keeps the status of the first close frame once the whole frame has arrived. Bytes
// that no server may send (a masked frame, reserved bits or opcodes, a control frame
// that is fragmented or longer than 125 bytes, a 64-bit length with its top bit set)
// stop it: from there on the framing cannot be trusted.
class CloseScanner {
 public:
  void feed(const unsigned char* data, std::size_t n);

  template <typename Buffers>
  void feed_buffers(const Buffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      const std::size_t take = b.size() < n ? b.size() : n;
      feed(static_cast<const unsigned char*>(b.data()), take);
      n -= take;
    }
  }

  // The first close frame's status, once it has arrived whole.
  const std::optional<CloseStatus>& close() const { return close_; }
  // Whether the bytes stopped making sense as server frames.
  bool lost() const { return phase_ == Phase::Lost; }
  // Whether nothing more can change what it found.
  bool finished() const { return phase_ == Phase::Done || phase_ == Phase::Lost; }

 private:
  enum class Phase { Response, Header, Payload, Done, Lost };
  void header_complete();
  void frame_complete();

  Phase phase_ = Phase::Response;
  int blank_ = 0;              // how much of "\r\n\r\n" the response has matched
  unsigned char head_[10]{};   // the frame header, as far as it has arrived (never masked)
  std::size_t head_len_ = 0;
  std::uint64_t left_ = 0;     // payload bytes of the current frame still to come
  bool closing_ = false;       // the current frame is a close frame
  unsigned char code_[2]{};    // its status bytes, as far as they have arrived
  std::size_t code_len_ = 0;
  bool in_message_ = false;    // a fragmented data message is open
  std::optional<CloseStatus> close_;
};

// A read's or write's completion handler that first tells `tap` how many bytes went.
template <typename Handler, typename Tap>
struct Tapped {
  Handler handler;
  Tap tap;
  void operator()(boost::system::error_code ec, std::size_t n) {
    tap(n);
    std::move(handler)(ec, n);
  }
};

// A stream layer that passes everything through unchanged, shows the scanner every
// byte it reads and counts the bytes it writes. Sits between the WebSocket stream and
// its next layer.
template <typename Next>
class CloseWatch {
 public:
  using next_layer_type = std::remove_reference_t<Next>;
  using executor_type = typename next_layer_type::executor_type;

  template <typename... Args>
  explicit CloseWatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  CloseScanner& scanner() noexcept { return scanner_; }
  const CloseScanner& scanner() const noexcept { return scanner_; }
  // Bytes the layer below has taken from writes so far.
  std::uint64_t bytes_written() const noexcept { return written_; }

  template <typename MutableBuffers, typename ReadToken>
  auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          auto tap = [scanner = &scanner_, b](std::size_t n) { scanner->feed_buffers(b, n); };
          using H = std::decay_t<decltype(handler)>;
          next_.async_read_some(b, Tapped<H, decltype(tap)>{std::move(handler), std::move(tap)});
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          auto tap = [written = &written_](std::size_t n) { *written += n; };
          using H = std::decay_t<decltype(handler)>;
          next_.async_write_some(b, Tapped<H, decltype(tap)>{std::move(handler), std::move(tap)});
        },
        token, buffers);
  }

 private:
  Next next_;
  CloseScanner scanner_;
  std::uint64_t written_ = 0;
};

// The WebSocket stream's teardown goes to the layer below, as without the watch.
template <typename Next>
void teardown(boost::beast::role_type role, CloseWatch<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <typename Next, typename TeardownHandler>
void async_teardown(boost::beast::role_type role, CloseWatch<Next>& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace mc::relay

// The tapped handler keeps the executor, allocator and cancellation slot of the handler
// it wraps, so cancelling a read or write through the watch cancels the one below.
namespace boost::asio {

template <template <typename, typename> class Associator, typename Handler, typename Tap,
          typename DefaultCandidate>
struct associator<Associator, mc::relay::Tapped<Handler, Tap>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const mc::relay::Tapped<Handler, Tap>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const mc::relay::Tapped<Handler, Tap>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
