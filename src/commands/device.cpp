/*
 * Builds what this computer sends about itself when it pairs. host_name takes the first usable of
 * two environment variables and a file, device_name appends the first word of the platform name in
 * parentheses, and pair_request_body packs the code and that name with fixed build and kind
 * values.
 */
#include "commands/device.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/text.hpp"
#include "relay/protocol.hpp"

namespace mc::commands {
namespace {

std::optional<std::string> env_name(const char* var) {
  const char* v = std::getenv(var);
  if (!v) return std::nullopt;
  std::string value(v);
  // A variable whose bytes are not valid UTF-8 counts as unset, so the next source is tried.
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::string_view os_name() {
  std::string_view p = relay::platform_name();
  // Keeps the text before the first blank; with no blank, find gives npos and the whole name is
  // kept.
  return p.substr(0, p.find(' '));
}

}  // namespace

std::string host_name(const char* hostname_file) {
  if (auto v = env_name("COMPUTERNAME")) return *v;
  if (auto v = env_name("HOSTNAME")) return *v;
  std::ifstream in(hostname_file, std::ios::binary);
  if (in) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read error or invalid UTF-8 falls through to the fixed "Computer".
    if (!in.bad() && is_valid_utf8(content)) return std::string(trim_white(content));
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
  body["platform"] = std::string(relay::platform_name());
  return body;
}

}  // namespace mc::commands
