// The app origin's page server, without the web view: what one request is answered with.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/assets.hpp"

namespace mc::shell {

// The scheme and host of the app origin: pages live at marrowick://localhost/….
inline constexpr const char* APP_SCHEME = "marrowick";
inline constexpr const char* APP_ORIGIN = "marrowick://localhost";

// A fresh nonce: 16 random bytes, base64.
std::string make_nonce();

// The policy text extended for one response: the script hashes of the table and of the
// page, and the nonce for the shell's own injected scripts and styles. The hashes go into
// "script-src" (created from "default-src" when the policy has none); the nonce into
// "script-src" and "style-src".
std::string policy_header(std::string_view policy, const std::vector<std::string>& hashes,
                          std::string_view nonce);

struct AssetResponse {
  int status = 200;
  std::string path;          // the table path that answered
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request path from the table (lookup order of the page server). `policy`
// empty: no policy header. A table without even the main page answers 404.
AssetResponse serve_asset(const manifest::AssetTable& table, std::string_view policy,
                          std::string_view request_path);

}  // namespace mc::shell
