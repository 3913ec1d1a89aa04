#include "relay/close_watch.hpp"

namespace mc::relay {

namespace {

constexpr unsigned char BLANK_LINE[4] = {'\r', '\n', '\r', '\n'};

constexpr unsigned OP_CONTINUATION = 0x0;
constexpr unsigned OP_TEXT = 0x1;
constexpr unsigned OP_BINARY = 0x2;
constexpr unsigned OP_CLOSE = 0x8;
constexpr unsigned OP_PING = 0x9;
constexpr unsigned OP_PONG = 0xA;
constexpr unsigned MAX_CONTROL_PAYLOAD = 125;

// The header's length once its first two bytes are known (servers send no mask key).
std::size_t header_size(unsigned char second) {
  const unsigned len7 = second & 0x7fu;
  return len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
}

}  // namespace

void CloseScanner::feed(const unsigned char* data, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    switch (phase_) {
      case Phase::Response: {
        const unsigned char c = data[i++];
        if (c == BLANK_LINE[blank_]) {
          ++blank_;
        } else {
          blank_ = c == '\r' ? 1 : 0;
        }
        if (blank_ == 4) {
          phase_ = Phase::Header;
          head_len_ = 0;
        }
        break;
      }
      case Phase::Header: {
        head_[head_len_++] = data[i++];
        if (head_len_ == 2) {
          const unsigned first = head_[0];
          const unsigned second = head_[1];
          const bool fin = (first & 0x80u) != 0;
          const unsigned op = first & 0x0fu;
          const bool control = op == OP_CLOSE || op == OP_PING || op == OP_PONG;
          bool sound = (first & 0x70u) == 0 && (second & 0x80u) == 0;
          if (op == OP_CONTINUATION) sound = sound && in_message_;
          else if (op == OP_TEXT || op == OP_BINARY) sound = sound && !in_message_;
          else if (control) sound = sound && fin && (second & 0x7fu) <= MAX_CONTROL_PAYLOAD;
          else sound = false;
          if (!sound) {
            phase_ = Phase::Lost;
            return;
          }
        }
        if (head_len_ >= 2 && head_len_ == header_size(head_[1])) header_complete();
        break;
      }
      case Phase::Payload: {
        const std::uint64_t rest = n - i;
        const std::size_t take = static_cast<std::size_t>(left_ < rest ? left_ : rest);
        if (closing_) {
          for (std::size_t k = 0; k < take && code_len_ < 2; ++k) code_[code_len_++] = data[i + k];
        }
        i += take;
        left_ -= take;
        if (left_ == 0) frame_complete();
        break;
      }
      case Phase::Done:
      case Phase::Lost:
        return;
    }
  }
}

void CloseScanner::header_complete() {
  const unsigned op = head_[0] & 0x0fu;
  const unsigned len7 = head_[1] & 0x7fu;
  std::uint64_t len = len7;
  if (len7 == 126) {
    len = (std::uint64_t{head_[2]} << 8) | head_[3];
  } else if (len7 == 127) {
    if (head_[2] & 0x80u) {  // the top bit of a 64-bit length must be clear
      phase_ = Phase::Lost;
      return;
    }
    len = 0;
    for (std::size_t k = 2; k < 10; ++k) len = (len << 8) | head_[k];
  }
  const bool fin = (head_[0] & 0x80u) != 0;
  if (op == OP_TEXT || op == OP_BINARY || op == OP_CONTINUATION) in_message_ = !fin;
  closing_ = op == OP_CLOSE;
  if (closing_ && len == 1) {  // a status needs two bytes
    phase_ = Phase::Lost;
    return;
  }
  code_len_ = 0;
  left_ = len;
  head_len_ = 0;
  if (left_ == 0) {
    frame_complete();
  } else {
    phase_ = Phase::Payload;
  }
}

void CloseScanner::frame_complete() {
  if (closing_) {
    CloseStatus status;
    if (code_len_ == 2) status.code = static_cast<std::uint16_t>((code_[0] << 8) | code_[1]);
    close_ = status;
    phase_ = Phase::Done;
    return;
  }
  phase_ = Phase::Header;
  head_len_ = 0;
}

}  // namespace mc::relay
