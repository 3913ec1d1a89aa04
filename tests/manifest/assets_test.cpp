#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "manifest/assets.hpp"

namespace mc::manifest {
namespace {

TEST(AssetTable, LookupOrder) {
  AssetTable t;
  t.add_plain("/index.html", "main page");
  t.add_plain("/indicator.html", "indicator page");
  t.add_plain("/app.js", "js");
  t.add_plain("/docs/index.html", "docs");
  t.add_plain("/docs", "plain docs");
  struct Case {
    const char* request;
    const char* found;
  };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"indicator", "/indicator.html"},   // path + ".html"
      {"/docs", "/docs"},                 // the path itself before its folder's index
      {"/nothing/here.png", "/index.html"},  // unknown: the main page
      {"/APP.JS", "/index.html"},            // compared exactly
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_asset_path(t, c.request), c.found) << c.request;

  AssetTable folder;
  folder.add_plain("/index.html", "x");
  folder.add_plain("/docs/index.html", "docs");
  EXPECT_EQ(resolve_asset_path(folder, "/docs"), "/docs/index.html");

  EXPECT_EQ(resolve_asset_path(AssetTable{}, "/x"), std::nullopt);
}

TEST(AssetTable, RoundTripsAndRejectsMissing) {
  AssetTable t;
  std::string big(200000, 'a');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = char('0' + i % 10);
  t.add_plain("/big.txt", big);
  t.add_plain("/empty", "");
  EXPECT_EQ(t.get("/big.txt"), big);
  EXPECT_EQ(t.get("/empty"), "");
  EXPECT_EQ(t.get("/nope"), std::nullopt);
  EXPECT_EQ(t.get("big.txt"), std::nullopt);
  AssetTable copy = t;  // copies share the stored bytes
  EXPECT_EQ(copy.get("/big.txt"), big);

  AssetTable broken;
  broken.add_static("/bad", "not brotli at all");
  EXPECT_EQ(broken.get("/bad"), std::nullopt);
}

TEST(AssetTable, ContentTypes) {
  struct Case {
    const char* path;
    const char* content;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "", "text/html"},
      {"/app.js", "", "text/javascript"},
      {"/style.css", "", "text/css"},
      {"/marrowick-mark.svg", "", "image/svg+xml"},
      {"/Archivo-VF.subset.woff2", "", "font/woff2"},
      {"/blob", "wOF2....", "font/woff2"},
      {"/page", "  <!DOCTYPE html><html>", "text/html"},
      {"/pic", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"/README", "hello", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.content), c.type) << c.path;
}

std::string sha256_b64(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, d, sizeof d);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string read_ui_file(const std::string& name) {
  std::ifstream in(std::string(MC_UI_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, NineFilesAndHashesOfTheServedScripts) {
  AssetTable t = embedded_assets();
  const char* names[] = {"index.html",    "app.js",         "style.css",
                         "tokens.css",    "marrowick-mark.svg", "Archivo-VF.subset.woff2",
                         "indicator.html", "indicator.js",  "indicator.css"};
  EXPECT_EQ(t.size(), 9u);
  // Byte for byte the files of ui/: nothing made up, nothing stale.
  for (const char* n : names) {
    const auto embedded = t.get(std::string("/") + n);
    ASSERT_TRUE(embedded.has_value()) << n;
    const std::string file = read_ui_file(n);
    EXPECT_FALSE(file.empty()) << n;
    EXPECT_TRUE(*embedded == file) << n << ": embedded " << embedded->size() << " bytes, ui/ has " << file.size();
  }
  ASSERT_EQ(t.global_script_hashes.size(), 2u);
  EXPECT_EQ(t.global_script_hashes[0], "'sha256-" + sha256_b64(*t.get("/app.js")) + "'");
  EXPECT_EQ(t.global_script_hashes[1], "'sha256-" + sha256_b64(*t.get("/indicator.js")) + "'");
  EXPECT_EQ(script_hash(*t.get("/app.js")), t.global_script_hashes[0]);
  EXPECT_TRUE(t.inline_script_hashes.at("/index.html").empty());
  EXPECT_TRUE(t.inline_script_hashes.at("/indicator.html").empty());
}

}  // namespace
}  // namespace mc::manifest
