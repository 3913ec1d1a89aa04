/*
 * Builds the AT-SPI request messages shared by the attribute reads and the tree walk, and
 * interprets parts of their replies: state bits, role groups, interface lists, text with
 * embedded-object markers removed, numeric values and role names. The builders return messages
 * unsent, so callers can batch them through Bus::call_all.
 */
#include "platform/atspi/requests.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <charconv>

namespace mc::platform::atspi {
namespace {

constexpr std::uint32_t SCREEN_COORDS = 0;  // ATSPI_COORD_TYPE_SCREEN

}  // namespace

bool has_state(const std::vector<std::uint32_t>& states, unsigned bit) {
  std::size_t word = bit / 32;
  // Bit 33 lives in word 1 at bit 1; a bit beyond the words present reads as unset instead of
  // indexing past the vector.
  return word < states.size() && (states[word] >> (bit % 32)) & 1u;
}

bool is_document(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
      return true;
    default:
      return false;
  }
}

bool is_menu(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return true;
    default:
      return false;
  }
}

bool has_interface(const std::vector<std::string>& ifaces, std::string_view name) {
  return std::find(ifaces.begin(), ifaces.end(), name) != ifaces.end();
}

Message property_get(const Ref& r, const char* iface, const char* prop) {
  Message m = method_call(r.bus, r.path, DBUS_INTERFACE_PROPERTIES, "Get");
  if (m) dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
  return m;
}

Message get_extents(const Ref& r) {
  Message m = method_call(r.bus, r.path, COMPONENT, "GetExtents");
  dbus_uint32_t coords = SCREEN_COORDS;
  if (m) dbus_message_append_args(m.get(), DBUS_TYPE_UINT32, &coords, DBUS_TYPE_INVALID);
  return m;
}

Message get_text(const Ref& r) {
  Message m = method_call(r.bus, r.path, TEXT, "GetText");
  // Start 0 with end -1 asks for the text from its beginning through its end.
  dbus_int32_t start = 0, end = -1;
  if (m) dbus_message_append_args(m.get(), DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end, DBUS_TYPE_INVALID);
  return m;
}
std::string without_embedded_objects(std::string text) {
  static constexpr std::string_view OBJECT = "\xEF\xBF\xBC";
  // Text holding no marker is returned as it came in, without building a second string.
  std::size_t at = text.find(OBJECT);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // Each pass copies the stretch before a marker and skips the marker's bytes; the tail after the
  // last marker is appended once the loop ends.
  for (; at != std::string::npos; at = text.find(OBJECT, from)) {
    out.append(text, from, at - from);
    from = at + OBJECT.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string number_text(double v) {
  char buf[64];
  // to_chars without a format writes the shortest form that reads back as the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

std::string role_name(std::uint32_t role) {
  // The table is built once, on first use, with one entry for every role below ATSPI_ROLE_COUNT; a
  // null name becomes "" and each library string is freed with g_free after copying.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int r = 0; r < ATSPI_ROLE_COUNT; ++r) {
      gchar* n = atspi_role_get_name(static_cast<AtspiRole>(r));
      v.emplace_back(n ? n : "");
      g_free(n);
    }
    return v;
  }();
  // A role number at or past the table's end gives "".
  return role < names.size() ? names[role] : std::string();
}

}  // namespace mc::platform::atspi
