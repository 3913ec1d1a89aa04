// The scanner that finds the service's close frame in the raw bytes of the connection:
// what it reports for well-formed and hostile input, fed whole, byte by byte and in
// uneven pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "relay/close_watch.hpp"

namespace mc::relay {
namespace {

using Bytes = std::string;

// A complete handshake response ending in the blank line. The scanner has to pass over these bytes
// before it reads any frame.
const Bytes RESPONSE =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// One server frame. `len_form` 126 or 127 writes the length in the 16- or 64-bit form.
Bytes frame(unsigned first, const Bytes& payload, int len_form = 0) {
  // The first byte carries FIN, the reserved bits and the opcode exactly as the caller gives them.
  // No mask bit is ever set in the second byte, so every frame built here is unmasked, as server
  // frames are.
  Bytes out(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  // Example: a 70000-byte payload with len_form 0 is over 0xffff, so it gets 127 and then eight
  // big-endian bytes, 00 00 00 00 00 01 11 70. Forcing 127 lets a one-byte payload carry the long
  // form, as the "every length form" case does.
  if (len_form == 127 || (len_form == 0 && n > 0xffff)) {
    out += static_cast<char>(127);
    for (int k = 7; k >= 0; --k) out += static_cast<char>((n >> (8 * k)) & 0xff);
  } else if (len_form == 126 || (len_form == 0 && n > 125)) {
    // Example: 300 bytes gives 126 and then the bytes 0x01 0x2c.
    out += static_cast<char>(126);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
  } else {
    // Lengths up to 125 fit in the second byte itself.
    out += static_cast<char>(n);
  }
  return out + payload;
}

// A present code becomes two big-endian status bytes ahead of the reason, so 4001 becomes 0x0f
// 0xa1. A nullopt code gives an empty payload, which is the close without status.
Bytes close_frame(std::optional<std::uint16_t> code, const Bytes& reason = "") {
  Bytes payload;
  if (code) payload = Bytes{static_cast<char>(*code >> 8), static_cast<char>(*code & 0xff)} + reason;
  return frame(0x88, payload);
}

// With fin false the first byte is 0x01, so the frame opens a fragmented text message.
Bytes text(const Bytes& t, bool fin = true) { return frame(fin ? 0x81 : 0x01, t); }

// A frame header with a 64-bit length and no payload behind it.
Bytes huge_header(std::uint64_t n) {
  // 0x82 is a final binary frame. Because only the header is written, the scanner must count out
  // payload bytes that never arrive.
  Bytes out{static_cast<char>(0x82), static_cast<char>(127)};
  for (int k = 7; k >= 0; --k) out += static_cast<char>((n >> (8 * k)) & 0xff);
  return out;
}

// What the scanner reports once all the bytes have been fed.
struct Seen {
  bool closed = false;
  std::optional<std::uint16_t> code;
  bool lost = false;
};

// Feeds the bytes in chunks of `piece`, and the last chunk may be shorter. A piece equal to the
// size feeds everything in one call. A piece of zero would never advance the loop.
Seen scan(const Bytes& bytes, std::size_t piece) {
  CloseScanner s;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    // Example: 10 bytes in pieces of 3 are fed as 3, 3, 3 and 1.
    const std::size_t n = std::min(piece, bytes.size() - at);
    s.feed(reinterpret_cast<const unsigned char*>(bytes.data() + at), n);
  }
  Seen seen;
  seen.closed = s.close().has_value();
  // The code is read only when a close was found, so the empty optional is never dereferenced.
  if (seen.closed) seen.code = s.close()->code;
  seen.lost = s.lost();
  return seen;
}

TEST(RelayCloseScanner, FindsTheFirstCloseFrameAndStopsOnBytesNoServerSends) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool closed;
    std::optional<std::uint16_t> code;
    bool lost;
  };
  const Bytes big(70000, 'b');
  // There are three groups. Good input expects the close. Input cut short expects neither a close
  // nor lost. Frames that break the protocol expect lost, with no close reported even though a
  // valid close follows them. The top-bit length is lost, but the largest length without that bit
  // is not: its payload count covers everything after it.
  const Case cases[] = {
      {"close 4001 right after the response", RESPONSE + close_frame(4001), true, 4001, false},
      {"close with a reason", RESPONSE + close_frame(4001, "unpaired"), true, 4001, false},
      {"close without status", RESPONSE + close_frame(std::nullopt), true, std::nullopt, false},
      {"texts of every length form before it",
       RESPONSE + text("{}") + text(Bytes(300, 't')) + frame(0x82, big) + frame(0x81, "x", 127) +
           close_frame(4001),
       true, 4001, false},
      {"pings and pongs before it", RESPONSE + frame(0x89, "hi") + frame(0x8a, "") + close_frame(4001),
       true, 4001, false},
      {"a fragmented text with a ping inside",
       RESPONSE + text("a", false) + frame(0x89, "") + frame(0x00, "b") + frame(0x80, "c") +
           close_frame(4001),
       true, 4001, false},
      {"only the first close counts", RESPONSE + close_frame(4001) + close_frame(1000), true, 4001, false},
      {"a later 4001 does not", RESPONSE + close_frame(1000) + close_frame(4001), true, 1000, false},
      {"garbage after the close changes nothing", RESPONSE + close_frame(4001) + Bytes(50, '\xff'), true,
       4001, false},
      {"blank line found after a false start", "HTTP/1.1 101\r\nA: b\r\n\r\r\n\r\n" + close_frame(4001),
       true, 4001, false},
      {"frames before the blank line are the response", "HTTP/1.1 101\r\n" + close_frame(4001), false,
       std::nullopt, false},
      {"a close cut short after one status byte", RESPONSE + close_frame(4001).substr(0, 3), false,
       std::nullopt, false},
      {"a close cut short in its reason", RESPONSE + close_frame(4001, "bye").substr(0, 5), false,
       std::nullopt, false},
      {"a text cut short", RESPONSE + text("abcdef").substr(0, 4), false, std::nullopt, false},
      {"a close of one byte", RESPONSE + frame(0x88, "\x0f"), false, std::nullopt, true},
      {"a masked frame", RESPONSE + Bytes{'\x81', '\x82', 1, 2, 3, 4, 'a', 'b'} + close_frame(4001), false,
       std::nullopt, true},
      {"reserved bits", RESPONSE + frame(0xc1, "x") + close_frame(4001), false, std::nullopt, true},
      {"a reserved opcode", RESPONSE + frame(0x83, "x") + close_frame(4001), false, std::nullopt, true},
      {"a continuation with no message open", RESPONSE + frame(0x80, "x") + close_frame(4001), false,
       std::nullopt, true},
      {"a new text inside a fragmented one", RESPONSE + text("a", false) + text("b") + close_frame(4001),
       false, std::nullopt, true},
      {"a fragmented ping", RESPONSE + frame(0x09, "x") + close_frame(4001), false, std::nullopt, true},
      {"a control frame over 125 bytes", RESPONSE + frame(0x89, Bytes(126, 'p')) + close_frame(4001), false,
       std::nullopt, true},
      {"a close in the 16-bit length form", RESPONSE + frame(0x88, "\x0f\xa1", 126), false, std::nullopt,
       true},
      {"a 64-bit length with its top bit set", RESPONSE + huge_header(0x8000000000000000ull) +
                                                   close_frame(4001),
       false, std::nullopt, true},
      {"the largest 64-bit length swallows what follows",
       RESPONSE + huge_header(0x7fffffffffffffffull) + close_frame(4001) + Bytes(1000, '\0'), false,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Each case is fed whole and in pieces of 1, 3 and 7 bytes. A cut can then fall inside a
    // header, a length or a status code, and the scanner's carried state must still give the same
    // result.
    for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
      // Labels any failure with the case name and the piece size.
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      Seen seen = scan(c.bytes, piece);
      EXPECT_EQ(seen.closed, c.closed);
      EXPECT_EQ(seen.code, c.code);
      EXPECT_EQ(seen.lost, c.lost);
    }
  }
}

TEST(RelayCloseScanner, RandomBytesNeverOverrunIt) {
  // The fixed seed makes every run see the same random bytes.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> length(0, 4096);
  for (int round = 0; round < 2000; ++round) {
    CloseScanner s;
    // Odd rounds put a valid response first, so the random bytes are scanned as frames. Even
    // rounds leave them in the response-header phase.
    Bytes bytes = round % 2 ? RESPONSE : Bytes{};
    const std::size_t n = length(rng);
    for (std::size_t k = 0; k < n; ++k) bytes += static_cast<char>(byte(rng));
    s.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // Whatever it found, it found once: more bytes change nothing after it stopped.
    if (s.finished()) {
      // Only the presence of a close is compared afterwards, not its code.
      const auto before = s.close();
      const Bytes more = close_frame(1000);
      s.feed(reinterpret_cast<const unsigned char*>(more.data()), more.size());
      EXPECT_EQ(s.close().has_value(), before.has_value());
    }
  }
}

}  // namespace
}  // namespace mc::relay
