#include <gtest/gtest.h>

#include <cstring>

#include "manifest/app_context.hpp"

namespace mc::manifest {
namespace {

TEST(AppContext, IdentityAndManifestTexts) {
  AppContext ctx = build_app_context(AssetTable{});
  EXPECT_EQ(ctx.identity.name, "Marrowick Connect");
  EXPECT_EQ(ctx.identity.version, (SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(ctx.identity.authors, "");
  EXPECT_EQ(ctx.identity.description, "Marrowick Connect desktop app");
  EXPECT_EQ(ctx.identity.description.size(), 29u);
  EXPECT_EQ(ctx.identity.package_name, "marrowick-connect");
  EXPECT_EQ(ctx.manifest.product_name, "Marrowick Connect");
  EXPECT_EQ(ctx.manifest.version, "0.1.0");
  EXPECT_EQ(ctx.manifest.identifier.size(), 21u);
  EXPECT_TRUE(ctx.manifest.global_api);
  EXPECT_EQ(ctx.manifest.frontend_dir, "../ui");
  EXPECT_EQ(ctx.manifest.macos_minimum_version, "10.13");
  EXPECT_EQ(ctx.manifest.bundle_icons.size(), 6u);
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
  ASSERT_EQ(ctx.global_api_scripts.size(), 2u);
  EXPECT_NE(ctx.global_api_scripts[0].find("@KEY@"), std::string::npos);
}

TEST(AppContext, PolicyIs69Characters) {
  AppContext ctx = build_app_context(AssetTable{});
  ASSERT_TRUE(ctx.manifest.csp.has_value());
  EXPECT_EQ(*ctx.manifest.csp,
            "default-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'");
  EXPECT_EQ(ctx.manifest.csp->size(), 69u);
}

TEST(AppContext, TwoWindowsInOrder) {
  AppContext ctx = build_app_context(AssetTable{});
  ASSERT_EQ(ctx.manifest.windows.size(), 2u);
  const WindowDefinition& m = ctx.manifest.windows[0];
  const WindowDefinition& i = ctx.manifest.windows[1];
  EXPECT_EQ(m.label, "main");
  EXPECT_EQ(m.url, "index.html");
  EXPECT_EQ(m.title, "Marrowick Connect");
  EXPECT_EQ(m.width, 380);
  EXPECT_EQ(m.height, 620);
  EXPECT_TRUE(m.create && m.visible && m.focus && m.resizable && m.decorations && m.shadow);
  EXPECT_FALSE(m.transparent || m.always_on_top || m.skip_taskbar);

  EXPECT_EQ(i.label, "indicator");
  EXPECT_EQ(i.url, "indicator.html");
  EXPECT_EQ(i.title, "Marrowick is active");
  EXPECT_EQ(i.title.size(), 19u);
  EXPECT_EQ(i.width, 360);
  EXPECT_EQ(i.height, 64);
  EXPECT_TRUE(i.create && i.transparent && i.always_on_top && i.skip_taskbar);
  EXPECT_FALSE(i.visible || i.focus || i.resizable || i.decorations || i.shadow);

  for (const WindowDefinition& w : ctx.manifest.windows) {
    EXPECT_FALSE(w.x || w.y) << w.label;
    EXPECT_FALSE(w.center) << w.label;
    EXPECT_TRUE(w.closable && w.minimizable && w.maximizable && w.focusable) << w.label;
    EXPECT_FALSE(w.zoom_hotkeys_enabled || w.incognito) << w.label;
  }
}

TEST(AppContext, TakesTheAssetTableOver) {
  AssetTable t;
  t.add_plain("/index.html", "<!doctype html><p>x</p>");
  t.global_script_hashes = {"'sha256-a'", "'sha256-b'"};
  AppContext ctx = build_app_context(std::move(t));
  EXPECT_EQ(ctx.assets.get("/index.html"), "<!doctype html><p>x</p>");
  EXPECT_EQ(ctx.assets.global_script_hashes.size(), 2u);
}

TEST(DefaultWindowIcon, IsTheMarkAt32Pixels) {
  const Image& icon = DEFAULT_WINDOW_ICON;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  // Transparent at the rounded corners, opaque navy near them inside.
  EXPECT_LT(px(0, 0)[3], 64);
  EXPECT_LT(px(31, 31)[3], 64);
  const std::uint8_t* inside = px(3, 16);
  EXPECT_EQ(inside[3], 255);
  EXPECT_NEAR(inside[0], 0x12, 8);
  EXPECT_NEAR(inside[1], 0x1A, 8);
  EXPECT_NEAR(inside[2], 0x2B, 8);
  // Some teal in the upper half and near-white in the lower part.
  bool teal = false, white = false;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const std::uint8_t* p = px(x, y);
      if (y < 18 && p[1] > 150 && p[0] < 80 && p[3] == 255) teal = true;
      if (y > 18 && p[0] > 220 && p[1] > 220 && p[2] > 220 && p[3] == 255) white = true;
    }
  EXPECT_TRUE(teal);
  EXPECT_TRUE(white);
}

TEST(SemVer, Parses) {
  struct Case {
    const char* text;
    std::optional<SemVer> want;
  };
  const Case cases[] = {
      {"0.1.0", SemVer{0, 1, 0, "", ""}},
      {"1.2.3-rc.1+build.5", SemVer{1, 2, 3, "rc.1", "build.5"}},
      {"10.20.30", SemVer{10, 20, 30, "", ""}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"a.b.c", std::nullopt},
      {"", std::nullopt},
      {"1.2.3+", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace mc::manifest
