// The requests to accessible objects that both the attribute reads and the walk
// send, and what their answers mean.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atspi/bus.hpp"

namespace mc::platform::atspi {

inline constexpr int CALL_TIMEOUT_MS = 3000;

inline constexpr const char* ACCESSIBLE = "org.a11y.atspi.Accessible";
inline constexpr const char* COMPONENT = "org.a11y.atspi.Component";
inline constexpr const char* TEXT = "org.a11y.atspi.Text";
inline constexpr const char* VALUE = "org.a11y.atspi.Value";

// Whether the state set (GetState's words) holds the state numbered `bit`.
bool has_state(const std::vector<std::uint32_t>& states, unsigned bit);
// Roles the walk treats apart: web and office documents; menus and their items.
bool is_document(std::uint32_t role);
bool is_menu(std::uint32_t role);
bool has_interface(const std::vector<std::string>& ifaces, std::string_view name);

// One property of the object (Properties.Get).
Message property_get(const Ref& r, const char* iface, const char* prop);
// The object's extents in screen coordinates.
Message get_extents(const Ref& r);
// The object's whole text.
Message get_text(const Ref& r);

// Hypertext containers (browsers' panels, documents, paragraphs with links) hold one
// U+FFFC in their text for each embedded child; the children are nodes of their own,
// so the stand-ins are no part of the value.
std::string without_embedded_objects(std::string text);
// A numeric value as the value text gives it; "" when it cannot be written.
std::string number_text(double v);

// The role name for an AT-SPI role number, as AT-SPI's own library names it
// ("push button", "check box"); "" for a number it does not know.
std::string role_name(std::uint32_t role);

}  // namespace mc::platform::atspi
