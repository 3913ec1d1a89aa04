/*
 * Splits and checks http-style addresses. cut_url separates the scheme, authority and target.
 * split_authority turns the authority into a lowercase host, a port and the Host header text,
 * refusing any character that could not stand in a header. Each failure carries an AddressFault
 * kind as its code, so callers can word the faults apart. is_ipv6 and is_zone_id check bracketed
 * literals character by character before Boost parses them.
 */
#include "core/address.hpp"

#include <charconv>

#include <boost/asio/ip/address_v6.hpp>

namespace mc {
namespace {

// The fault kind travels as the failure's numeric code.
Failure fault(AddressFault kind, const char* what) { return fail(what, static_cast<long>(kind)); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Unreserved allows letters, digits and "-._~"; RegName also allows '%' and the sub-delimiters.
bool is_host_char(char c, HostChars chars) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
      return true;
    case '%': case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=':
      return chars == HostChars::RegName;
    default:
      return false;
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A zone id as RFC 6874 writes it: unreserved characters or percent-encoded ones, at
// least one. Anything else after the '%' would reach the Host header as it stands.
bool is_zone_id(std::string_view zone) {
  if (zone.empty()) return false;
  for (std::size_t i = 0; i < zone.size(); ++i) {
    if (zone[i] == '%') {
      // A '%' needs two hex digits after it, so "%25" passes but "%2" and "%zz" fail.
      if (i + 2 >= zone.size() || !is_hex(zone[i + 1]) || !is_hex(zone[i + 2])) return false;
      i += 2;
    } else if (!is_host_char(zone[i], HostChars::Unreserved)) {
      return false;
    }
  }
  return true;
}

// The parser below reads its text only up to a NUL, so every character of the address
// is checked here first: whatever it skipped would reach the Host header.
bool is_ipv6(std::string_view text) {
  const std::size_t zone = text.find('%');
  // For "fe80::1%eth0" the zone "eth0" is checked on its own, and the text before '%' may hold
  // only hex digits, colons and dots.
  if (zone != std::string_view::npos && !is_zone_id(text.substr(zone + 1))) return false;
  for (char c : text.substr(0, zone))
    if (!is_hex(c) && c != ':' && c != '.') return false;
  boost::system::error_code ec;
  // Only a parse without error counts as an IPv6 address.
  boost::asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

}  // namespace

Result<UrlPieces> cut_url(std::string_view url) {
  // The first "://" ends the scheme; the scheme itself is not checked here, so the caller judges
  // it.
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fault(AddressFault::NoScheme, "no scheme");
  UrlPieces pieces;
  pieces.scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  // The authority runs up to the first '/', '?' or '#', or to the end when there is none.
  std::size_t end = rest.find_first_of("/?#");
  pieces.authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // A fragment never becomes part of the target.
  tail = tail.substr(0, tail.find('#'));
  pieces.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return pieces;
}

Result<HostPort> split_authority(std::string_view authority, std::uint16_t default_port,
                                 HostChars chars, HeaderPort header_port) {
  HostPort out;
  // The last '@' ends the user information, so "a@b@host" leaves "host"; only the flag is kept,
  // not the text.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = true;
    authority = authority.substr(at + 1);
  }

  // Structure first, then the host's characters, then an empty host, then the port:
  // a caller that words these apart reports the first that applies.
  std::string_view host;
  std::string_view port_text;
  bool ipv6 = false;
  // Inside brackets the host runs to ']', and after it only nothing or ':' and a port may follow.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fault(AddressFault::BadHost, "invalid host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fault(AddressFault::BadHost, "invalid host");
      port_text = after.substr(1);
    }
    // An empty "[]" passes here and is reported below as an empty or missing host.
    if (!host.empty() && !is_ipv6(host)) return fault(AddressFault::BadHost, "invalid host");
    ipv6 = true;
    out.host = std::string(host);
  } else {
    std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      // A second colon outside brackets, as in a bare IPv6 address, is refused.
      if (authority.find(':', colon + 1) != std::string_view::npos) {
        return fault(AddressFault::BadHost, "invalid host");
      }
      port_text = authority.substr(colon + 1);
    }
    host = authority.substr(0, colon);
    for (char c : host) {
      if (!is_host_char(c, chars)) return fault(AddressFault::BadHost, "invalid host");
      // Names are lowercased for both the host and the header; IPv6 literals keep their case as
      // written.
      out.host += lower(c);
    }
  }
  if (host.empty()) {
    // An empty host after user information, as in "user@", is EmptyHost; any other empty host is
    // NoHost.
    return out.userinfo ? fault(AddressFault::EmptyHost, "empty host")
                        : fault(AddressFault::NoHost, "no host");
  }

  out.port = default_port;
  // "host:" leaves the port text empty, so it keeps the default and does not count as written.
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Signs, trailing text, "0" and values above 65535 all fail, e.g. "8x" or "65536".
    if (err != std::errc{} || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return fault(AddressFault::BadPort, "invalid port");
    }
    out.port = static_cast<std::uint16_t>(value);
    out.port_written = true;
  }

  out.host_header = ipv6 ? "[" + out.host + "]" : out.host;
  // WhenWritten adds the port whenever one was written; UnlessDefault adds it only when it differs
  // from the default, so with 443 as the default, "h:443" gives Host "h" and "h:8443" gives
  // "h:8443".
  const bool name_port = header_port == HeaderPort::WhenWritten ? out.port_written
                                                                  : out.port != default_port;
  if (name_port) out.host_header += ":" + std::to_string(out.port);
  return out;
}

}  // namespace mc
