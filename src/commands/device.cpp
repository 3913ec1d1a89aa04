#include "commands/device.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "relay/protocol.hpp"

namespace mc::commands {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns its length, 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string trim(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-space character
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = decode(s, i, cp);
    if (!is_white_space(cp)) {
      if (!seen) begin = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

std::optional<std::string> env_name(const char* var) {
  const char* v = std::getenv(var);
  if (!v) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::string_view os_name() {
  std::string_view p = platform_name();
  return p.substr(0, p.find(' '));
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string host_name(const char* hostname_file) {
  if (auto v = env_name("COMPUTERNAME")) return *v;
  if (auto v = env_name("HOSTNAME")) return *v;
  std::ifstream in(hostname_file, std::ios::binary);
  if (in) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad() && is_valid_utf8(content)) return trim(content);
  }
  return "Computer";
}

std::string device_name(std::string_view host) {
  std::string name(host);
  name += " (";
  name += os_name();
  name += ")";
  return name;
}

Json pair_request_body(std::string_view code, std::string_view name) {
  Json body = Json::object();
  body["build"] = "desktop";
  body["code"] = std::string(code);
  body["kind"] = "desktop";
  body["name"] = std::string(name);
  body["platform"] = std::string(platform_name());
  return body;
}

}  // namespace mc::commands
