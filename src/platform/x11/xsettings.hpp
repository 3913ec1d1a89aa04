// The desktop settings that an XSETTINGS manager publishes on the
// _XSETTINGS_SETTINGS property of its selection owner.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace mc::platform::x11 {

struct XColor16 {
  std::uint16_t red = 0, green = 0, blue = 0, alpha = 0;
  friend bool operator==(const XColor16&, const XColor16&) = default;
};
using XSettingValue = std::variant<std::int32_t, std::string, XColor16>;
using XSettings = std::map<std::string, XSettingValue, std::less<>>;

// Parses the property's bytes. A malformed or cut-short list yields the settings
// read before the fault.
XSettings parse_xsettings(const std::vector<unsigned char>& bytes);

}  // namespace mc::platform::x11
