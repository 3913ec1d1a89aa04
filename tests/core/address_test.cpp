/*
 * Checks the two steps that turn a URL into connection pieces. cut_url splits off scheme,
 * authority and target, drops any fragment, makes the target start with '/', and fails with
 * NoScheme unless "://" appears. split_authority then takes the authority, a default port, a
 * HostChars rule for which name characters pass, and a HeaderPort rule for when the port enters
 * the Host header. It returns host, port, two flags and the Host header text, or an AddressFault.
 * The table also sets which fault is reported when several apply.
 */
#include "core/address.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace mc {
namespace {

TEST(CutUrl, Pieces) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* authority;
    const char* target;
  };
  // An empty path becomes "/", a query alone gets "/" put in front of it, and "//x" is kept as the
  // path. An empty authority or an empty scheme still cuts, which leaves empty hosts for
  // split_authority to report.
  const std::vector<Case> cases = {
      {"ws://h.example/account/relay", "ws", "h.example", "/account/relay"},
      {"HTTPS://u@h:1/a?q=1#frag", "HTTPS", "u@h:1", "/a?q=1"},
      {"https://h", "https", "h", "/"},
      {"https://h?q=1", "https", "h", "/?q=1"},
      {"https://h#frag", "https", "h", "/"},
      {"https://h//x", "https", "h", "//x"},
      {"https:///x", "https", "", "/x"},
      {"://h", "", "h", "/"},
  };
  for (const Case& c : cases) {
    auto pieces = cut_url(c.url);
    ASSERT_TRUE(pieces) << c.url;
    EXPECT_EQ(pieces->scheme, c.scheme) << c.url;
    EXPECT_EQ(pieces->authority, c.authority) << c.url;
    EXPECT_EQ(pieces->target, c.target) << c.url;
  }
  // A single slash after the scheme, or no scheme at all as in "localhost:8080/relay", gives
  // NoScheme.
  for (const char* url : {"", "h.example/relay", "localhost:8080/relay", "https:/h"}) {
    auto pieces = cut_url(url);
    ASSERT_FALSE(pieces) << url;
    EXPECT_EQ(address_fault(pieces.error()), AddressFault::NoScheme) << url;
  }
}

constexpr auto REG = HostChars::RegName;
constexpr auto UNRES = HostChars::Unreserved;
constexpr auto WRITTEN = HeaderPort::WhenWritten;
constexpr auto NOT_DEFAULT = HeaderPort::UnlessDefault;

TEST(SplitAuthority, Table) {
  using namespace std::string_view_literals;
  // A zone id after '%' must be unreserved characters or complete percent escapes, and the address
  // part only hex digits, ':' and '.'. Control characters, spaces, ':' in the zone, or a cut-short
  // escape therefore give BadHost.
  struct Case {
    // The authority is a string_view and some rows use sv literals, so bytes after an embedded NUL
    // reach split_authority instead of ending the text.
    std::string_view authority;
    // RegName lets '!' and percent escapes through in names; Unreserved turns them into BadHost,
    // as the "h!x" and "h%41" rows show.
    HostChars chars;
    // WhenWritten keeps any written port in the Host header; UnlessDefault leaves it out when it
    // equals the default, so "h:443" gives "h:443" or "h" respectively.
    HeaderPort header_port;
    // With nothing before the host, an empty host is NoHost; an empty host after user information
    // is EmptyHost.
    std::optional<AddressFault> fault;  // none: splits into what follows
    const char* host = "";
    // A missing port and a bare trailing ':' both give the default, with port_written false. A
    // written port must be 1 to 65535 in plain digits; leading zeros are allowed and dropped from
    // the header, so "h:080" gives 80 and "h:80".
    unsigned port = 0;
    bool port_written = false;
    bool userinfo = false;
    // Names come back lowercased and user information up to the last '@' is cut away. IPv6
    // literals keep their case and lose the brackets in host, but wear them in the header.
    const char* host_header = "";
  };
  // Default port 443 throughout.
  const std::vector<Case> cases = {
      // names
      {"h.example", REG, WRITTEN, {}, "h.example", 443, false, false, "h.example"},
      {"H.Example", UNRES, NOT_DEFAULT, {}, "h.example", 443, false, false, "h.example"},
      {"H.Example:8080", REG, WRITTEN, {}, "h.example", 8080, true, false, "h.example:8080"},
      {"a-b_c~d.e", UNRES, NOT_DEFAULT, {}, "a-b_c~d.e", 443, false, false, "a-b_c~d.e"},
      {"h!x%41", REG, WRITTEN, {}, "h!x%41", 443, false, false, "h!x%41"},
      {"h!x", UNRES, NOT_DEFAULT, AddressFault::BadHost},
      {"h%41", UNRES, NOT_DEFAULT, AddressFault::BadHost},
      {"h x", REG, WRITTEN, AddressFault::BadHost},
      {"h\xc3\xa9", REG, WRITTEN, AddressFault::BadHost},
      {"a:b:80", REG, WRITTEN, AddressFault::BadHost},
      {"a:b:80", UNRES, NOT_DEFAULT, AddressFault::BadHost},
      // ports, and when the Host header names them
      {"h:443", REG, WRITTEN, {}, "h", 443, true, false, "h:443"},
      {"h:443", UNRES, NOT_DEFAULT, {}, "h", 443, true, false, "h"},
      {"h:80", UNRES, NOT_DEFAULT, {}, "h", 80, true, false, "h:80"},
      {"h:080", REG, WRITTEN, {}, "h", 80, true, false, "h:80"},
      {"h:65535", REG, WRITTEN, {}, "h", 65535, true, false, "h:65535"},
      {"h:", REG, WRITTEN, {}, "h", 443, false, false, "h"},
      {"h:", UNRES, NOT_DEFAULT, {}, "h", 443, false, false, "h"},
      {"h:0", REG, WRITTEN, AddressFault::BadPort},
      {"h:65536", REG, WRITTEN, AddressFault::BadPort},
      {"h:99999999999999999999", UNRES, NOT_DEFAULT, AddressFault::BadPort},
      {"h:8x", REG, WRITTEN, AddressFault::BadPort},
      {"h:-1", REG, WRITTEN, AddressFault::BadPort},
      {"h:+1", UNRES, NOT_DEFAULT, AddressFault::BadPort},
      {"h: 1", REG, WRITTEN, AddressFault::BadPort},
      // user information
      {"user:pw@h.example:81", REG, WRITTEN, {}, "h.example", 81, true, true, "h.example:81"},
      {"a@b@h", REG, WRITTEN, {}, "h", 443, false, true, "h"},
      {"user@", REG, WRITTEN, AddressFault::EmptyHost},
      {"user@:80", REG, WRITTEN, AddressFault::EmptyHost},
      {"user@[]", REG, WRITTEN, AddressFault::EmptyHost},
      // IPv6 literals: kept as written, in brackets in the Host header
      {"[::1]:9", REG, WRITTEN, {}, "::1", 9, true, false, "[::1]:9"},
      {"[::1]", UNRES, NOT_DEFAULT, {}, "::1", 443, false, false, "[::1]"},
      {"[::1]:443", UNRES, NOT_DEFAULT, {}, "::1", 443, true, false, "[::1]"},
      {"[::1]:", REG, WRITTEN, {}, "::1", 443, false, false, "[::1]"},
      {"[2001:DB8::A]:8443", UNRES, NOT_DEFAULT, {}, "2001:DB8::A", 8443, true, false, "[2001:DB8::A]:8443"},
      {"[::ffff:127.0.0.1]", REG, WRITTEN, {}, "::ffff:127.0.0.1", 443, false, false, "[::ffff:127.0.0.1]"},
      {"[::1", REG, WRITTEN, AddressFault::BadHost},
      {"[::1]x", REG, WRITTEN, AddressFault::BadHost},
      {"[::1]80", UNRES, NOT_DEFAULT, AddressFault::BadHost},
      {"[1.2]", REG, WRITTEN, AddressFault::BadHost},
      {"[127.0.0.1]", UNRES, NOT_DEFAULT, AddressFault::BadHost},
      {"[::1::2]", REG, WRITTEN, AddressFault::BadHost},
      {"[h.example]", REG, WRITTEN, AddressFault::BadHost},
      {"[::1]:x", REG, WRITTEN, AddressFault::BadPort},
      // zone ids: unreserved or percent-encoded characters only, as they reach the Host header
      {"[fe80::1%eth0]:8", REG, WRITTEN, {}, "fe80::1%eth0", 8, true, false, "[fe80::1%eth0]:8"},
      {"[fe80::1%25en-1.a_b~]", UNRES, NOT_DEFAULT, {}, "fe80::1%25en-1.a_b~", 443, false, false, "[fe80::1%25en-1.a_b~]"},
      {"[fe80::1%25%41%7e]", REG, WRITTEN, {}, "fe80::1%25%41%7e", 443, false, false, "[fe80::1%25%41%7e]"},
      {"[fe80::1%eth0\r]", REG, WRITTEN, AddressFault::BadHost},
      {"[fe80::1%eth0\nX-Evil: 1]", REG, WRITTEN, AddressFault::BadHost},
      {"[fe80::1%eth 0]", REG, WRITTEN, AddressFault::BadHost},
      {"[fe80::1%eth0:1]", REG, WRITTEN, AddressFault::BadHost},
      {"[fe80::1%]", REG, WRITTEN, AddressFault::BadHost},
      {"[fe80::1%25%4]", REG, WRITTEN, AddressFault::BadHost},
      {"[fe80::1%25%zz]", REG, WRITTEN, AddressFault::BadHost},
      {"[fe80::1%e!h]", REG, WRITTEN, AddressFault::BadHost},
      // the address part: hex digits, ':' and '.', over the whole text
      {"[::1\0\r\nX-Injected: yes]:18443"sv, REG, WRITTEN, AddressFault::BadHost},
      {"[::1\0]"sv, UNRES, NOT_DEFAULT, AddressFault::BadHost},
      {"[::1\0%eth0]"sv, REG, WRITTEN, AddressFault::BadHost},
      // which fault comes first: the host's before an empty host before the port
      {"", REG, WRITTEN, AddressFault::NoHost},
      {":80", REG, WRITTEN, AddressFault::NoHost},
      {":x", REG, WRITTEN, AddressFault::NoHost},
      {"[]", REG, WRITTEN, AddressFault::NoHost},
      {"[]:x", REG, WRITTEN, AddressFault::NoHost},
      {"h x:99999", REG, WRITTEN, AddressFault::BadHost},
      {"[zz]:99999", REG, WRITTEN, AddressFault::BadHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authority);
    // Every row uses 443 as the default port.
    auto split = split_authority(c.authority, 443, c.chars, c.header_port);
    if (c.fault) {
      ASSERT_FALSE(split);
      EXPECT_EQ(address_fault(split.error()), *c.fault);
      continue;
    }
    ASSERT_TRUE(split) << split.error().message;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
    EXPECT_EQ(split->port_written, c.port_written);
    EXPECT_EQ(split->userinfo, c.userinfo);
    EXPECT_EQ(split->host_header, c.host_header);
  }
}

}  // namespace
}  // namespace mc
