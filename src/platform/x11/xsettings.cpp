#include "platform/x11/xsettings.hpp"

#include <cstddef>

namespace mc::platform::x11 {
namespace {

class Reader {
 public:
  Reader(const std::vector<unsigned char>& b, bool msb) : b_(b), msb_(msb) {}
  bool has(std::size_t n) const { return pos_ <= b_.size() && b_.size() - pos_ >= n; }
  std::uint32_t u(std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t byte = b_[pos_ + (msb_ ? i : n - 1 - i)];
      v = (v << 8) | byte;
    }
    pos_ += n;
    return v;
  }
  std::string text(std::size_t n) {
    std::string s(b_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return s;
  }
  void skip(std::size_t n) { pos_ += n; }
  std::size_t pos() const { return pos_; }

 private:
  const std::vector<unsigned char>& b_;
  bool msb_;
  std::size_t pos_ = 0;
};

std::size_t pad4(std::size_t n) { return (4 - n % 4) % 4; }

}  // namespace

XSettings parse_xsettings(const std::vector<unsigned char>& bytes) {
  XSettings out;
  if (bytes.size() < 12) return out;
  // First byte: the byte order of the numbers (0 least significant first, 1 most).
  Reader r(bytes, bytes[0] == 1);
  r.skip(4);
  r.u(4);  // serial
  std::uint32_t count = r.u(4);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!r.has(4)) break;
    std::uint32_t type = r.u(1);
    r.skip(1);
    std::size_t name_len = r.u(2);
    if (!r.has(name_len + pad4(name_len) + 4)) break;
    std::string name = r.text(name_len);
    r.skip(pad4(name_len));
    r.u(4);  // last change serial
    if (type == 0) {
      if (!r.has(4)) break;
      out[name] = static_cast<std::int32_t>(r.u(4));
    } else if (type == 1) {
      if (!r.has(4)) break;
      std::size_t len = r.u(4);
      if (!r.has(len + pad4(len))) break;
      std::string value = r.text(len);
      r.skip(pad4(len));
      out[name] = std::move(value);
    } else if (type == 2) {
      if (!r.has(8)) break;
      XColor16 c;
      c.red = static_cast<std::uint16_t>(r.u(2));
      c.blue = static_cast<std::uint16_t>(r.u(2));
      c.green = static_cast<std::uint16_t>(r.u(2));
      c.alpha = static_cast<std::uint16_t>(r.u(2));
      out[name] = c;
    } else {
      break;  // an unknown type: its length is unknown too
    }
  }
  return out;
}

}  // namespace mc::platform::x11
