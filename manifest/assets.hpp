// The table of embedded page files: Brotli-compressed bytes by absolute path, plus
// the script hashes the page server adds to the content-security policy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mc::manifest {

class AssetTable {
 public:
  AssetTable() = default;

  // Adds an entry whose compressed bytes live as long as the program (generated data).
  void add_static(std::string path, std::string_view compressed);
  // Adds an entry from plain bytes, compressing them now (test tables, tools).
  void add_plain(std::string path, std::string_view plain);

  // The decompressed bytes at exactly this path; nullopt when there is no such entry
  // or its stream does not decompress.
  std::optional<std::string> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  std::vector<std::string> paths() const;  // ascending
  std::size_t size() const { return entries_.size(); }

  // 'sha256-…' of /app.js, then of /indicator.js.
  std::vector<std::string> global_script_hashes;
  // Per HTML page, the hashes of its inline scripts (none in our pages).
  std::map<std::string, std::vector<std::string>> inline_script_hashes;

 private:
  std::map<std::string, std::string_view, std::less<>> entries_;
  // Storage of the entries added from plain bytes; shared so that copies stay cheap.
  std::shared_ptr<std::vector<std::unique_ptr<std::string>>> owned_;
};

// "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string script_hash(std::string_view bytes);

// The nine files of the front-end folder, compressed when the program was built.
AssetTable embedded_assets();

// The content type of an asset, from its name and then its content.
std::string content_type_for(std::string_view path, std::string_view content);

// The page server's lookup: empty → "index.html", the path, path + ".html",
// path + "/index.html", then "index.html". `path` is the request path with or without
// its leading "/". Returns the table path found (nullopt only when even the main page
// is missing).
std::optional<std::string> resolve_asset_path(const AssetTable& table, std::string_view path);

}  // namespace mc::manifest
