/*
 * Answers one request for the app origin from an asset table, and for HTML pages builds the
 * Content-Security-Policy header that goes with it. serve_asset resolves the path, reads the body
 * and picks the content type. Only for HTML with a non-empty policy does it gather the table-wide
 * and per-page script hashes and call policy_header with a fresh make_nonce value. policy_header
 * splits the policy into directives, extends script-src and style-src, and writes them back in
 * order, with new directives at the end.
 */
#include "shell/asset_server.hpp"

#include <openssl/evp.h>

#include "core/random.hpp"

namespace mc::shell {

// 16 bytes encode to 24 base64 characters plus the NUL that EVP_EncodeBlock writes, so 32 bytes
// suffice. The returned length leaves the NUL out.
std::string make_nonce() {
  unsigned char raw[16];
  random_bytes(raw, sizeof raw);
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(out), n);
}

namespace {

// Strips spaces and tabs only; an empty or all-blank view gives an empty string, e.g. " \t" → "".
std::string trim(std::string_view s) {
  std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  std::size_t b = s.find_last_not_of(" \t");
  return std::string(s.substr(a, b - a + 1));
}

struct Directive {
  std::string name;
  std::string value;  // the sources, as written
};

}  // namespace

std::string policy_header(std::string_view policy, const std::vector<std::string>& hashes,
                          std::string_view nonce) {
  std::vector<Directive> dirs;
  std::size_t start = 0;
  // `<=` also visits the text after the last semicolon. Empty parts, from ";;" or a trailing ";",
  // are skipped below.
  while (start <= policy.size()) {
    std::size_t semi = policy.find(';', start);
    std::string part = trim(policy.substr(start, semi == std::string_view::npos ? policy.npos
                                                                                : semi - start));
    if (!part.empty()) {
      // Only the first space splits name from sources; a bare name such as
      // "upgrade-insecure-requests" keeps an empty value.
      std::size_t sp = part.find(' ');
      Directive d;
      d.name = part.substr(0, sp);
      d.value = sp == std::string::npos ? "" : trim(part.substr(sp + 1));
      dirs.push_back(std::move(d));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  auto find = [&](std::string_view name) -> Directive* {
    for (auto& d : dirs)
      if (d.name == name) return &d;
    return nullptr;
  };
  std::string nonce_src = "'nonce-" + std::string(nonce) + "'";
  auto append = [](Directive& d, const std::string& src) {
    d.value += d.value.empty() ? src : " " + src;
  };

  // A missing script-src starts from default-src's sources, else 'self'. "default-src 'self'
  // data:" with hash H and nonce N gives "script-src 'self' data: H 'nonce-N'".
  Directive* script = find("script-src");
  if (!script) {
    Directive* def = find("default-src");
    dirs.push_back({"script-src", def ? def->value : "'self'"});
    script = &dirs.back();
  }
  for (const auto& h : hashes) append(*script, h);
  append(*script, nonce_src);
  // Every use of `script` comes before this push_back, which may move the vector's elements and
  // leave that pointer dangling.
  Directive* style = find("style-src");
  if (!style) {
    Directive* def = find("default-src");
    dirs.push_back({"style-src", def ? def->value : "'self'"});
    style = &dirs.back();
  }
  append(*style, nonce_src);

  std::string out;
  for (const auto& d : dirs) {
    if (!out.empty()) out += "; ";
    out += d.name;
    if (!d.value.empty()) out += " " + d.value;
  }
  return out;
}

AssetResponse serve_asset(const manifest::AssetTable& table, std::string_view policy,
                          std::string_view request_path) {
  AssetResponse r;
  auto found = manifest::resolve_asset_path(table, request_path);
  std::optional<std::string> body;
  if (found) body = table.get(*found);
  // An unresolved path and a path the table cannot read both give the same 404 with no policy
  // header and an empty path.
  if (!body) {
    r.status = 404;
    r.content_type = "text/plain";
    r.body = "Not found";
    return r;
  }
  r.path = *found;
  r.body = std::move(*body);
  r.content_type = manifest::content_type_for(r.path, r.body);
  if (r.content_type == "text/html" && !policy.empty()) {
    std::vector<std::string> hashes = table.global_script_hashes;
    auto page = table.inline_script_hashes.find(r.path);
    if (page != table.inline_script_hashes.end())
      hashes.insert(hashes.end(), page->second.begin(), page->second.end());
    r.headers.emplace_back("Content-Security-Policy", policy_header(policy, hashes, make_nonce()));
  }
  return r;
}

}  // namespace mc::shell
