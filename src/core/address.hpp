// Cutting a "scheme://authority/path?query#fragment" address into what a client
// connects to: the host, the port and the Host header. Which schemes a caller takes
// and what it tells the user about a fault are the caller's own; a failure here
// carries an AddressFault in its code for the caller to word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mc {

enum class AddressFault : long {
  NoScheme = 1,  // no "://"
  NoHost,        // nothing where the host goes
  EmptyHost,     // user information, then nothing where the host goes
  BadHost,       // a character the host rules refuse, a second ':', brackets without an IPv6 address
  BadPort,       // a port that is not a number from 1 to 65535
};

// The fault of a failure from cut_url or split_authority.
inline AddressFault address_fault(const Failure& failure) {
  return static_cast<AddressFault>(failure.code);
}

struct UrlPieces {
  std::string_view scheme;     // as written
  std::string_view authority;  // up to the first '/', '?' or '#'
  std::string target;          // path and query: no fragment, "/" when empty, "/" before a bare query
};

// The address cut at its delimiters; only a missing "://" is a fault.
Result<UrlPieces> cut_url(std::string_view url);

// Which characters a host name may hold (outside IPv6 brackets).
enum class HostChars {
  Unreserved,  // letters, digits, '-', '.', '_', '~'
  RegName,    // those, the sub-delimiters and '%'
};

// When the Host header names the port.
enum class HeaderPort {
  WhenWritten,    // whenever the address writes a port, the default one too
  UnlessDefault,  // only a port other than the default
};

struct HostPort {
  std::string host;          // lower case; an IPv6 literal without its brackets
  std::uint16_t port = 0;    // the default port when none is written
  bool port_written = false;
  bool userinfo = false;     // "user@" stood before the host (and is dropped)
  std::string host_header;   // the host (an IPv6 literal in brackets), with the port as HeaderPort says
};

// The authority part of an address, split. An empty port (a ':' with nothing after
// it) is the default port.
Result<HostPort> split_authority(std::string_view authority, std::uint16_t default_port,
                                 HostChars chars, HeaderPort header_port);

}  // namespace mc
