// The application's constant description for the shell: identity, windows, policy,
// icon, embedded pages and the permission table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/assets.hpp"
#include "manifest/permissions.hpp"

namespace mc::manifest {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // straight alpha, rows top to bottom
};

// 32 x 32 RGBA rendering of the product mark, generated when the program is built.
extern const Image DEFAULT_WINDOW_ICON;

// "default-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'"
extern const char* const CONTENT_SECURITY_POLICY;

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // after "-", empty when none
  std::string build;  // after "+", empty when none
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
std::optional<SemVer> parse_semver(std::string_view text);

struct WindowDefinition {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Marrowick Connect";
  double width = 800, height = 600;  // logical points
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  // Settings both windows leave at the shell's default.
  std::optional<double> x, y;
  bool center = false;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool maximizable = true, minimizable = true, closable = true, focusable = true;
  bool fullscreen = false, maximized = false;
  bool always_on_bottom = false, visible_on_all_workspaces = false, content_protected = false;
  bool drag_drop_enabled = true;
  bool accept_first_mouse = false;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
};

struct AppManifest {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  std::optional<std::string> csp;
  bool global_api = false;
  std::string frontend_dir;
  std::vector<std::string> bundle_icons;
  std::optional<std::string> macos_minimum_version;
};

struct ProductIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppManifest manifest;
  AssetTable assets;
  std::optional<Image> default_window_icon;
  std::optional<Image> app_icon;
  std::optional<Image> tray_icon;
  ProductIdentity identity;
  CommandPermissions permissions;
  std::vector<std::string> global_api_scripts;  // bridge, then notifications
};

// The product's identifier; start-up needs it before the context is built.
inline constexpr const char* APP_IDENTIFIER = "com.marrowick.connect";

// Builds the context around `assets`. Reads nothing; throws std::runtime_error when
// one of its own constants is invalid.
AppContext build_app_context(AssetTable assets);

// The page-side scripts the shell injects. `@KEY@` stands for the per-launch key.
extern const char* const BRIDGE_SCRIPT;
extern const char* const NOTIFICATION_SCRIPT;

}  // namespace mc::manifest
