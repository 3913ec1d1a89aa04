#include "manifest/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace mc::manifest {

void AssetTable::add_static(std::string path, std::string_view compressed) {
  entries_[std::move(path)] = compressed;
}

void AssetTable::add_plain(std::string path, std::string_view plain) {
  std::size_t bound = BrotliEncoderMaxCompressedSize(plain.size());
  if (bound == 0) bound = plain.size() + 1024;
  auto out = std::make_unique<std::string>(bound, '\0');
  std::size_t out_size = out->size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                             &out_size, reinterpret_cast<std::uint8_t*>(out->data()))) {
    throw std::runtime_error("brotli compression failed for " + path);
  }
  out->resize(out_size);
  if (!owned_) owned_ = std::make_shared<std::vector<std::unique_ptr<std::string>>>();
  entries_[std::move(path)] = std::string_view(*out);
  owned_->push_back(std::move(out));
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(it->second.data());
  std::size_t avail_in = it->second.size();
  std::uint8_t buf[16384];
  BrotliDecoderResult r;
  do {
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

bool AssetTable::contains(std::string_view path) const { return entries_.find(path) != entries_.end(); }

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> v;
  for (const auto& [k, _] : entries_) v.push_back(k);
  return v;
}

std::string script_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return r;
}

}  // namespace

std::string content_type_for(std::string_view path, std::string_view content) {
  std::string p = lower(path);
  if (ends_with(p, ".html") || ends_with(p, ".htm")) return "text/html";
  if (ends_with(p, ".js") || ends_with(p, ".mjs")) return "text/javascript";
  if (ends_with(p, ".css")) return "text/css";
  if (ends_with(p, ".svg")) return "image/svg+xml";
  if (ends_with(p, ".woff2")) return "font/woff2";
  if (ends_with(p, ".woff")) return "font/woff";
  if (ends_with(p, ".png")) return "image/png";
  if (ends_with(p, ".json")) return "application/json";
  // No telling name: look at the first bytes.
  if (content.starts_with("wOF2")) return "font/woff2";
  if (content.starts_with("\x89PNG")) return "image/png";
  std::string head = lower(content.substr(0, 256));
  std::size_t i = head.find_first_not_of(" \t\r\n");
  std::string_view h = i == std::string::npos ? std::string_view() : std::string_view(head).substr(i);
  if (h.starts_with("<!doctype html") || h.starts_with("<html")) return "text/html";
  if (h.starts_with("<svg") || (h.starts_with("<?xml") && head.find("<svg") != std::string::npos))
    return "image/svg+xml";
  return "text/plain";
}

std::optional<std::string> resolve_asset_path(const AssetTable& table, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string base = "/" + std::string(path);
  std::vector<std::string> tries;
  if (path.empty()) {
    tries.push_back("/index.html");
  } else {
    tries.push_back(base);
    tries.push_back(base + ".html");
    tries.push_back(base + "/index.html");
    tries.push_back("/index.html");
  }
  for (const auto& t : tries)
    if (table.contains(t)) return t;
  return std::nullopt;
}

}  // namespace mc::manifest
