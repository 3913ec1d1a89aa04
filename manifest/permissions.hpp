// The per-window table of the shell's built-in commands and the check of page calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mc::manifest {

// A compiled glob pattern over window and web-view labels: "*" any run, "?" one
// character, "[abc]"/"[a-z]"/"[!x]" a class; "\" takes the next character literally.
class GlobPattern {
 public:
  // nullopt when the pattern does not compile (an unclosed class, a trailing "\").
  static std::optional<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct CommandGrant {
  std::optional<std::uint64_t> scope;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  bool local_origin = true;  // false: `remote` lists the remote address patterns
  std::vector<GlobPattern> remote;
};

struct PermissionEntry {
  std::string identifier;             // "allow-set-icon"
  std::vector<std::string> allow;     // commands it allows
  std::vector<std::string> deny;      // commands it denies
};

struct PermissionManifest {
  std::string ns;                                  // "core:window"
  std::vector<std::string> commands;               // in the manifest's order
  std::vector<std::string> default_set;            // permission identifiers
  std::map<std::string, PermissionEntry> entries;  // by identifier
};

struct CommandPermissions {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, Json> command_scopes;
  std::map<std::string, Json> global_scopes;
  bool has_app_manifest = false;
  std::map<std::string, PermissionManifest> manifests;
};

// The eleven manifests and the grants of the program's one capability. Throws
// std::runtime_error when one of its window patterns does not compile.
CommandPermissions build_command_permissions();

// "plugin:" + namespace without "core:" + "|" + command.
std::string command_key(std::string_view ns, std::string_view command);

// Who makes a page call.
struct CallSource {
  std::string window;   // label of the window the page runs in
  std::string webview;  // label of its web view
  bool local = true;    // the page is served from the app origin
};

struct CallDecision {
  enum class Kind { BuiltIn, Program, Refused };
  Kind kind = Kind::Refused;
  std::string plugin;   // BuiltIn: the namespace as sent after "plugin:" ("window")
  std::string command;  // BuiltIn: the command ("close"); Program: the name
  std::string refusal;  // Refused: the text the page's call is rejected with
};

// The decision for a call that carried the right per-launch key: a built-in command
// the table allows, one of the program's commands (for the router), or a refusal.
CallDecision check_call(const CommandPermissions& table, std::string_view name,
                        const CallSource& source);

std::string not_allowed_text(std::string_view name);    // "Command {} not allowed by ACL"
std::string command_not_found_text(std::string_view name);  // "Command {} not found"
std::string plugin_not_found_text(std::string_view plugin);  // "plugin {} not found"

}  // namespace mc::manifest
