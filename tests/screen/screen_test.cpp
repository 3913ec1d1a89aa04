// Displays, windows, screenshots.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <png.h>

#include "screen/encode.hpp"
#include "screen/screen.hpp"
#include "support/fake_desktop_fixture.hpp"

namespace mc::testing {
namespace {

using screen::main_display;
using fake::FakeDesktop;
using fake::FakeDisplay;
using platform::PixelLayout;
using platform::RawImage;
using platform::WindowInfo;

// Tests the screen module against a fake desktop: choosing the main display, scale factor and
// screen size, screenshot capture and PNG/base64 encoding, window-list filtering and summaries,
// window read errors, minimized detection and finding the frontmost application. Each test fills
// display and window lists and error fields through the DesktopTest fixture, calls one screen
// function, and checks either its value or the exact error message. Helpers in the file build
// displays, raw pixel buffers and window dictionaries; the window helpers take their input by
// value, so shared cases are never changed.
FakeDisplay display(platform::DisplayId id, Rect bounds, std::uint64_t pixels, bool main) {
  return FakeDisplay{.id = id, .bounds = bounds, .pixel_width = pixels, .main = main};
}

// --- main display and scale -------------------------------------------------

struct MainCase {
  const char* name;
  std::vector<FakeDisplay> displays;
  // When set, listing displays fails with this code, and the expected message ends with it, as in
  // "failed: 1001".
  std::optional<long> list_error;
  std::optional<platform::DisplayId> main;  // nullopt: an error
  // Checked only when main is nullopt.
  std::string error;
};

class MainDisplay : public DesktopTest, public ::testing::WithParamInterface<MainCase> {};

TEST_P(MainDisplay, Picks) {
  const MainCase& c = GetParam();
  d->displays = c.displays;
  d->display_list_error = c.list_error;
  // The result holds either a display id or an error whose message is compared exactly.
  auto got = main_display();
  if (c.main) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, *c.main);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }
}

// Builds n displays, 100 points wide, side by side at x = i * 100, with ids 100 + i and only index
// main_at flagged main. For example, many(17, 16) gives ids 100 to 116 with 116 as main.
std::vector<FakeDisplay> many(int n, int main_at) {
  std::vector<FakeDisplay> v;
  for (int i = 0; i < n; ++i)
    v.push_back(display(100 + i, {double(i) * 100, 0, 100, 100}, 100, i == main_at));
  return v;
}

// The flagged display wins wherever it is listed, and the first listed wins when none or several
// are flagged. The cases expect only the first sixteen displays to be read: with 116 flagged,
// nothing seen is main, so 100 wins, while flagging 115 finds it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainDisplay,
    ::testing::Values(
        MainCase{"main_listed_second", {display(7, {-1440, 0, 1440, 900}, 1440, false), display(9, {0, 0, 1440, 900}, 2880, true)}, {}, 9, ""},
        MainCase{"none_main_first_wins", {display(7, {0, 0, 10, 10}, 10, false), display(9, {0, 0, 10, 10}, 10, false)}, {}, 7, ""},
        MainCase{"two_main_first_wins", {display(7, {0, 0, 10, 10}, 10, true), display(9, {0, 0, 10, 10}, 10, true)}, {}, 7, ""},
        MainCase{"seventeenth_not_seen", many(17, 16), {}, 100, ""},
        MainCase{"sixteenth_seen", many(17, 15), {}, 115, ""},
        MainCase{"no_display", {}, {}, std::nullopt, "No screen"},
        MainCase{"list_fails", {display(7, {0, 0, 10, 10}, 10, true)}, 1001, std::nullopt, "CGGetActiveDisplayList failed: 1001"}),
    [](const auto& info) { return info.param.name; });

struct ScaleCase {
  const char* name;
  Rect bounds;
  std::uint64_t pixel_width;
  double scale;  // NaN stands for NaN
  // True when screen_info should report scale as JSON null instead of a float.
  bool scale_null;
  // Expected screen_info size in whole points, after truncation and with negative sizes clamped to
  // 0.
  std::uint32_t width, height;
};

class Scale : public DesktopTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(Scale, ScreenInfo) {
  const ScaleCase& c = GetParam();
  d->displays = {display(3, c.bounds, c.pixel_width, true)};
  // The cases expect pixel width divided by point width: 2880 / 1440 gives 2.0. A zero width gives
  // infinity, and 0 / 0 gives NaN. single_precision expects 1.6 rounded to float and then widened.
  double s = screen::display_scale_factor(3);
  // NaN never equals itself, so it is checked by kind.
  if (std::isnan(c.scale)) EXPECT_TRUE(std::isnan(s));
  else EXPECT_EQ(s, c.scale);
  auto info = screen::screen_info();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["width"], c.width);
  EXPECT_EQ((*info)["height"], c.height);
  if (c.scale_null) {
    EXPECT_TRUE((*info)["scale"].is_null());
  } else {
    EXPECT_TRUE((*info)["scale"].is_number_float());
    EXPECT_EQ((*info)["scale"].get<double>(), c.scale);
  }
}

// no_mode expects a scale of 0.0 that is still reported as a float. Any infinite or NaN scale is
// reported as null. negative_size expects -5 to clamp to 0, so 10 / 0 gives infinity and the size
// is 0 x 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scale,
    ::testing::Values(
        ScaleCase{"retina", {0, 0, 1440, 900}, 2880, 2.0, false, 1440, 900},
        ScaleCase{"single_precision", {0, 0, 1000, 625}, 1600, 1.600000023841858, false, 1000, 625},
        ScaleCase{"fractional_points_truncate", {0, 0, 1440.9, 900.7}, 2880, 2.0, false, 1440, 900},
        ScaleCase{"no_mode", {0, 0, 1440, 900}, 0, 0.0, false, 1440, 900},
        ScaleCase{"zero_width", {0, 0, 0, 900}, 2880, INFINITY, true, 0, 900},
        ScaleCase{"zero_width_no_mode", {0, 0, 0, 900}, 0, NAN, true, 0, 900},
        ScaleCase{"negative_size", {0, 0, -5, -5}, 10, INFINITY, true, 0, 0}),
    [](const auto& info) { return info.param.name; });

// With no display, screen_info fails instead of reporting zeros.
TEST_F(DesktopTest, ScreenInfoWithoutDisplay) {
  d->displays.clear();
  auto info = screen::screen_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, "No screen");
}

// --- capture and screenshot ---------------------------------------------------

std::vector<std::uint8_t> decode_png(const std::string& b64, std::uint32_t& w, std::uint32_t& h) {
  // base64 decode
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Base64 is decoded by shifting each character's 6-bit value into acc and emitting a byte
  // whenever 8 or more bits are pending, stopping at the first '='. For "Zg", 25 and 32 make 12
  // bits; 8 of them leave, and acc >> 4 gives 0x66, 'f'.
  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    auto pos = alphabet.find(c);
    // A character outside the alphabet is reported as a test failure.
    EXPECT_NE(pos, std::string::npos);
    acc = (acc << 6) | std::uint32_t(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(std::uint8_t(acc >> bits));
    }
  }
  // libpng's simplified API needs a zeroed struct with its version set before it reads.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) << image.message;
  // Asks for 8-bit RGBA output whatever the stored format, so each pixel compares as 4 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, so out is exactly width * height * 4 bytes.
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) << image.message;
  w = image.width;
  h = image.height;
  return out;
}

// Fills each pixel from its coordinates, with values wrapping modulo 256. Pixel (2, 3) becomes 14,
// 39, 9, 5. Padding bytes past w * 4 in each row stay zero.
RawImage raw_image(std::uint32_t w, std::uint32_t h, std::size_t stride, PixelLayout layout) {
  RawImage r{.width = w, .height = h, .stride = stride, .layout = layout};
  r.data.resize(stride * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = r.data.data() + y * stride + x * 4;
      p[0] = std::uint8_t(x * 7);        // blue in B-first layouts
      p[1] = std::uint8_t(y * 13);
      p[2] = std::uint8_t(x * y + 3);
      p[3] = std::uint8_t(x + y);        // alpha or unused
    }
  return r;
}

struct CaptureCase {
  const char* name;
  PixelLayout layout;
  // Extra bytes added to each row beyond w * 4.
  std::size_t stride_pad;
  // opaque: alpha is expected to be 255, as for the X layouts. swap: output red and blue are
  // expected from source bytes 2 and 0, as for the B-first layouts.
  bool opaque, swap;
  std::uint32_t w = 37, h = 23;
  bool lent = false;  // the backend lends its bytes (a shared-memory segment)
};

// The same picture with its bytes lent instead of owned.
RawImage lent(RawImage r) {
  // Moves the pixels into a shared vector, so the lent bytes live as long as any copy of the
  // image.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(r.data));
  // Leaves no owned bytes, so the capture can only read the lent ones.
  r.data.clear();
  // The aliasing constructor shares ownership of the vector while pointing at its first byte.
  r.lent = std::shared_ptr<const std::uint8_t>(bytes, bytes->data());
  r.lent_size = bytes->size();
  return r;
}

class Capture : public DesktopTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(Capture, ScreenshotDecodesToCapturedPixels) {
  const CaptureCase& c = GetParam();
  const std::uint32_t w = c.w, h = c.h;
  // The row stride is w * 4 + pad. For the bgrx_padded case that is 37 * 4 + 12 = 160 bytes.
  d->displays[0].image = raw_image(w, h, w * 4 + c.stride_pad, c.layout);
  if (c.lent) d->displays[0].image = lent(std::move(*d->displays[0].image));
  // The screenshot is a JSON object with the size, a fixed note and the base64 PNG.
  auto shot = screen::take_screenshot();
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ((*shot)["width"], w);
  EXPECT_EQ((*shot)["height"], h);
  EXPECT_EQ((*shot)["note"], "Point targets use these pixel coordinates.");
  std::uint32_t dw, dh;
  auto pixels = decode_png((*shot)["png"].get<std::string>(), dw, dh);
  ASSERT_EQ(dw, w);
  ASSERT_EQ(dh, h);
  const RawImage& raw = *d->displays[0].image;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Reads the source through bytes() and its stride, so padded and lent images are compared
      // the same way as owned, packed ones.
      const std::uint8_t* s = raw.bytes() + y * raw.stride + x * 4;
      const std::uint8_t* p = pixels.data() + (y * w + x) * 4;
      ASSERT_EQ(p[0], c.swap ? s[2] : s[0]) << x << "," << y;
      ASSERT_EQ(p[1], s[1]);
      ASSERT_EQ(p[2], c.swap ? s[0] : s[2]);
      // X layouts carry no alpha, so they must come out fully opaque.
      ASSERT_EQ(p[3], c.opaque ? 255 : s[3]);
    }
}

// Covers all four layouts, padded and unpadded rows, large images and lent bytes.
INSTANTIATE_TEST_SUITE_P(Cases, Capture,
                         ::testing::Values(CaptureCase{"bgra", PixelLayout::Bgra, 0, false, true},
                                           CaptureCase{"bgrx_padded", PixelLayout::Bgrx, 12, true, true},
                                           CaptureCase{"rgba_padded", PixelLayout::Rgba, 4, false, false},
                                           CaptureCase{"rgbx", PixelLayout::Rgbx, 0, true, false},
                                           // Large enough to be compressed in bands at once.
                                           CaptureCase{"bgrx_large", PixelLayout::Bgrx, 8, true, true, 1500, 901},
                                           CaptureCase{"rgba_large", PixelLayout::Rgba, 0, false, false, 1500, 901},
                                           CaptureCase{"bgrx_lent", PixelLayout::Bgrx, 12, true, true, 37, 23, true},
                                           CaptureCase{"bgrx_lent_large", PixelLayout::Bgrx, 8, true, true, 1500, 901, true}),
                         [](const auto& info) { return info.param.name; });

// Each case starts from a valid 4x4 BGRA image, 16 bytes per row, and breaks one thing.
TEST_F(DesktopTest, CaptureFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeDisplay&)> set;
    std::string error;
  } cases[] = {
      {"facility_fails", [](FakeDisplay& f) { f.image.reset(); f.capture_failure = "XShm failed"; }, "XShm failed"},
      {"no_data", [](FakeDisplay& f) { f.image = RawImage{.width = 4, .height = 4, .stride = 16}; }, "Failed to copy data"},
      {"short_rows", [](FakeDisplay& f) { f.image = raw_image(4, 4, 16, PixelLayout::Bgra); f.image->data.resize(16 * 3 + 15); }, "Pixel data is shorter than the image size"},
      {"stride_below_row", [](FakeDisplay& f) { f.image = raw_image(4, 4, 16, PixelLayout::Bgra); f.image->stride = 8; }, "Pixel data is shorter than the image size"},
      {"short_lent_rows", [](FakeDisplay& f) { f.image = lent(raw_image(4, 4, 16, PixelLayout::Bgra)); f.image->lent_size = 16 * 3 + 15; }, "Pixel data is shorter than the image size"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    d->displays[0].image = raw_image(4, 4, 16, PixelLayout::Bgra);
    c.set(d->displays[0]);
    auto shot = screen::take_screenshot();
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().message, c.error);
  }
  // A last row without its padding still counts as a whole row.
  d->displays[0].image = raw_image(4, 4, 20, PixelLayout::Bgra);
  // Three padded rows of 20 bytes plus 16 bytes give 76 bytes. The last row needs only its pixel
  // bytes, not its padding.
  d->displays[0].image->data.resize(20 * 3 + 16);
  EXPECT_TRUE(screen::capture_display(1));
  // Removing every display makes the screenshot fail with the same message as screen_info.
  d->displays.clear();
  auto shot = screen::take_screenshot();
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().message, "No screen");
}

// Standard alphabet with '=' padding: each 3 bytes become 4 characters, and a 1- or 2-byte tail is
// padded to 4.
TEST(Base64, PaddingAndAlphabet) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xfb\xff\xbf", "+/+/"},
  };
  // The last case's expected output checks that '+' and '/' are the 62nd and 63rd characters.
  for (auto& c : cases) EXPECT_EQ(screen::base64(c.in), c.out) << c.in;
  // A long input has no line breaks.
  std::string big(3000, 'x');
  EXPECT_EQ(screen::base64(big).find('\n'), std::string::npos);
  // 3000 bytes make 1000 groups of 4 characters, with no separators.
  EXPECT_EQ(screen::base64(big).size(), 4000u);
}

TEST(Png, LargeImageInBandsDecodes) {
  // Large enough to be compressed in several bands at once.
  const std::uint32_t w = 1500, h = 901;
  // Uses the packed RGBA layout, width * 4 bytes per row, which decode_png also returns.
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < px.size(); ++i) {
    // A linear congruential step, so the data is fixed for every run.
    seed = seed * 1103515245u + 12345u;
    // i / 4 / w is the row and i / 4 % w the column. Every seventh row gets the top byte of the
    // generator, while the other rows carry the column modulo 256 in all four channels, mixing
    // noisy and regular rows.
    px[i] = (i / 4 / w) % 7 == 0 ? std::uint8_t(seed >> 24) : std::uint8_t(i / 4 % w);
  }
  auto png = screen::encode_png(px.data(), w, h);
  ASSERT_TRUE(png);
  std::uint32_t dw, dh;
  auto back = decode_png(screen::base64(png->data(), png->size()), dw, dh);
  EXPECT_EQ(dw, w);
  EXPECT_EQ(dh, h);
  // The round trip must be lossless, byte for byte.
  EXPECT_TRUE(back == px);
}

TEST(Png, PredictedRowsDecodeExactly) {
  // Narrow widths reach the row ends the eight-byte steps leave over; bytes from a
  // small set near both ends make the predictor's ties and extremes common.
  const std::uint8_t levels[] = {0, 1, 2, 127, 128, 254, 255};
  // Each width gets its own seed, so the patterns differ.
  for (std::uint32_t w : {1u, 2u, 3u, 5u, 17u}) {
    SCOPED_TRACE(w);
    const std::uint32_t h = 40;
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    std::uint32_t seed = w;
    for (auto& b : px) {
      seed = seed * 1103515245u + 12345u;
      // Bits 16 and up of the seed pick one of the seven levels.
      b = levels[(seed >> 16) % std::size(levels)];
    }
    auto png = screen::encode_png(px.data(), w, h);
    ASSERT_TRUE(png);
    std::uint32_t dw, dh;
    auto back = decode_png(screen::base64(png->data(), png->size()), dw, dh);
    EXPECT_EQ(dw, w);
    EXPECT_EQ(dh, h);
    EXPECT_TRUE(back == px);
  }
}

// A zero width or height makes encode_png fail, even with a valid buffer.
TEST(Png, RejectsEmptyImage) {
  std::uint8_t px[4] = {};
  EXPECT_FALSE(screen::encode_png(px, 0, 1));
  EXPECT_FALSE(screen::encode_png(px, 1, 0));
}

// --- window list ------------------------------------------------------------

WindowInfo win(std::int64_t n, Rect r, std::string name = "Doc", std::string owner = "Editor") {
  // The window defaults to title "Doc" and owner "Editor".
  return FakeDesktop::window(n, std::move(name), std::move(owner), r);
}

// Takes a copy, so removing a key leaves the caller's window unchanged.
WindowInfo without(WindowInfo w, std::string_view key) {
  w.erase(std::string(key));
  return w;
}

// Adds the key or replaces its value, also on a copy.
WindowInfo with(WindowInfo w, std::string_view key, platform::WindowInfoValue v) {
  w[std::string(key)] = std::move(v);
  return w;
}

struct ListCase {
  const char* name;
  WindowInfo window;
  bool numbered;  // list_window_numbers keeps it
  bool listed;    // list_windows shows it
};

class WindowList : public DesktopTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(WindowList, Filters) {
  const ListCase& c = GetParam();
  // A list with exactly one window, so each function returns 0 or 1 entries.
  d->windows = std::vector<WindowInfo>{c.window};
  auto numbers = screen::list_window_numbers();
  EXPECT_EQ(numbers.size(), c.numbered ? 1u : 0u);
  auto list = screen::list_windows();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), c.listed ? 1u : 0u);
}

// Per these cases, list_windows needs both sides above 50 after truncation, so 51 is kept while 50
// and 50.9 are not. Numbering needs a text name, an owner, a number and a nonzero sharing state,
// and drops a window only when it is both named "StatusIndicator" and owned by "Window Server". An
// off-screen window is listed only when it covers the display, and a missing on-screen flag or
// missing bounds keeps it numbered but unlisted.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowList,
    ::testing::Values(
        ListCase{"w51x51", win(1, {0, 0, 51, 51}), true, true},
        ListCase{"w50x400", win(1, {0, 0, 50, 400}), true, false},
        ListCase{"w400x50", win(1, {0, 0, 400, 50}), true, false},
        ListCase{"w50_9_truncates_to_50", win(1, {0, 0, 50.9, 400}), true, false},
        ListCase{"no_name", without(win(1, {0, 0, 400, 400}), platform::WINDOW_NAME), false, false},
        ListCase{"name_not_text", with(win(1, {0, 0, 400, 400}), platform::WINDOW_NAME, std::int64_t{4}), false, false},
        ListCase{"no_owner", without(win(1, {0, 0, 400, 400}), platform::WINDOW_OWNER_NAME), false, false},
        ListCase{"status_indicator", win(1, {0, 0, 400, 400}, "StatusIndicator", "Window Server"), false, false},
        ListCase{"status_indicator_other_owner", win(1, {0, 0, 400, 400}, "StatusIndicator", "Dock"), true, true},
        ListCase{"window_server_other_name", win(1, {0, 0, 400, 400}, "Menubar", "Window Server"), true, true},
        ListCase{"sharing_0", with(win(1, {0, 0, 400, 400}), platform::WINDOW_SHARING_STATE, std::int64_t{0}), false, false},
        ListCase{"no_sharing", without(win(1, {0, 0, 400, 400}), platform::WINDOW_SHARING_STATE), false, false},
        ListCase{"no_number", without(win(1, {0, 0, 400, 400}), platform::WINDOW_NUMBER), false, false},
        ListCase{"offscreen_small_is_minimized", with(win(1, {0, 0, 400, 400}), platform::WINDOW_IS_ONSCREEN, false), true, false},
        ListCase{"offscreen_covering_display", with(win(1, {0, 0, 1440, 900}), platform::WINDOW_IS_ONSCREEN, false), true, true},
        ListCase{"no_onscreen_key", without(win(1, {0, 0, 400, 400}), platform::WINDOW_IS_ONSCREEN), true, false},
        ListCase{"no_bounds", without(win(1, {0, 0, 400, 400}), platform::WINDOW_BOUNDS), true, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(DesktopTest, WindowSummaryFields) {
  // A second display at negative coordinates, so the first window's negative position is not
  // clipped.
  d->displays.push_back(display(2, {-1920, -200, 1920, 1080}, 1920, false));
  d->windows = std::vector<WindowInfo>{
      win(4242, {-1000.7, -150.2, 800.9, 600.5}, "Caf\xc3\xa9 \xff", "Browser"),
      win(7, {10, 20, 300, 200}, "", "")};
  auto list = screen::list_windows();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  Json first = (*list)[0];
  // Coordinates truncate toward zero (-1000.7 becomes -1000, 800.9 becomes 800), the id is a
  // string, and the invalid byte 0xff becomes U+FFFD. Empty title and owner still list, unlike a
  // missing owner key.
  EXPECT_EQ(first, Json::parse(R"({"app":"Browser","height":600,"id":"4242","title":"Café \ufffd","width":800,"x":-1000,"y":-150})"));
  EXPECT_EQ((*list)[1]["id"], "7");
  EXPECT_EQ((*list)[1]["title"], "");
  // Order of the list is kept.
  d->windows = std::vector<WindowInfo>{win(2, {0, 0, 100, 100}), win(1, {0, 0, 100, 100})};
  list = screen::list_windows();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], "2");
  // No window list at all: an empty array.
  d->windows.reset();
  list = screen::list_windows();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->is_array() && list->empty());
}

TEST_F(DesktopTest, WindowSummarySaturates) {
  // -1e12 clamps to the smallest 32-bit signed value, NaN becomes 0, and 1e12 width clamps to the
  // largest 32-bit unsigned value.
  d->windows = std::vector<WindowInfo>{win(1, {-1e12, NAN, 1e12, 1e12})};
  auto s = screen::window_summary(1);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["x"], -2147483648LL);
  EXPECT_EQ((*s)["y"], 0);
  EXPECT_EQ((*s)["width"], 4294967295ULL);
}

// window_title needs only the window to be found, so bounds errors leave it empty. A name that is
// not text makes the lookup skip the window entirely, so all three report "Window not found". A
// missing on-screen flag fails only window_is_minimized.
TEST_F(DesktopTest, WindowReadErrors) {
  struct Case {
    const char* name;
    std::optional<std::vector<WindowInfo>> list;
    std::string x_error, title_error, minimized_error;
  } cases[] = {
      {"no_list", std::nullopt, "Get window info failed", "Get window info failed", "Get window info failed"},
      {"not_found", std::vector<WindowInfo>{win(2, {0, 0, 100, 100})}, "Window not found", "Window not found", "Window not found"},
      {"no_bounds", std::vector<WindowInfo>{without(win(1, {0, 0, 100, 100}), platform::WINDOW_BOUNDS)},
       "Get CFDictionary kCGWindowBounds value failed", "", "Get CFDictionary kCGWindowBounds value failed"},
      {"bad_bounds", std::vector<WindowInfo>{with(win(1, {0, 0, 100, 100}), platform::WINDOW_BOUNDS, platform::WindowInfoUnknown{})},
       "CGRectMakeWithDictionaryRepresentation failed", "", "CGRectMakeWithDictionaryRepresentation failed"},
      {"name_not_text", std::vector<WindowInfo>{with(win(1, {0, 0, 100, 100}), platform::WINDOW_NAME, true)},
       "Window not found", "Window not found", "Window not found"},
      {"no_onscreen", std::vector<WindowInfo>{without(win(1, {0, 0, 100, 100}), platform::WINDOW_IS_ONSCREEN)},
       "", "", "Get CFDictionary kCGWindowIsOnscreen value failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    d->windows = c.list;
    auto x = screen::window_x(1);
    EXPECT_EQ(x ? "" : x.error().message, c.x_error);
    auto title = screen::window_title(1);
    EXPECT_EQ(title ? "" : title.error().message, c.title_error);
    auto mini = screen::window_is_minimized(1);
    EXPECT_EQ(mini ? "" : mini.error().message, c.minimized_error);
  }
}

// Window 1 covers the second display, so it is not minimized. Window 2 is the same size on the
// main display and is minimized. Window 3 lies on no display, so it is measured against the main
// display, whose size it matches.
TEST_F(DesktopTest, MinimizedUsesTheWindowsDisplay) {
  // An off-screen window on a small second display that it covers is not minimized;
  // the same size on the large main display is.
  d->displays.push_back(display(2, {2000, 0, 300, 300}, 300, false));
  d->windows = std::vector<WindowInfo>{
      with(win(1, {2000, 0, 300, 300}), platform::WINDOW_IS_ONSCREEN, false),
      with(win(2, {0, 0, 300, 300}), platform::WINDOW_IS_ONSCREEN, false),
      // Far outside every display: measured against the main display.
      with(win(3, {9000, 9000, 1440, 900}), platform::WINDOW_IS_ONSCREEN, false)};
  EXPECT_EQ(*screen::window_is_minimized(1), false);
  EXPECT_EQ(*screen::window_is_minimized(2), true);
  EXPECT_EQ(*screen::window_is_minimized(3), false);
  // A failing display list makes window_is_minimized fail with the listing error instead of
  // guessing.
  d->display_list_error = 5;
  auto r = screen::window_is_minimized(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "CGGetActiveDisplayList failed: 5");
}

// --- frontmost application ---------------------------------------------------

struct FrontCase {
  const char* name;
  std::vector<WindowInfo> windows;
  // The frontmost application's process id; nullopt means none is reported.
  std::optional<std::int64_t> pid;
  std::optional<std::string> app;
};

class Frontmost : public DesktopTest, public ::testing::WithParamInterface<FrontCase> {};

TEST_P(Frontmost, Finds) {
  d->windows = GetParam().windows;
  d->frontmost_pid = GetParam().pid;
  EXPECT_EQ(screen::frontmost_app_name(), GetParam().app);
}

// Builds a window named "w" with the given owner process id.
WindowInfo owned(std::int64_t n, std::int64_t pid, Rect r, std::string owner) {
  return FakeDesktop::window(n, "w", std::move(owner), r, pid);
}

// The first window of the frontmost process with both sides at least 50 gives its owner name. A
// window with no bounds counts, and one with no number is skipped. A missing name is allowed, but
// an empty or missing owner on a matching window ends the search with nullopt. Without a frontmost
// process, the result is nullopt, even for a window owned by pid 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Frontmost,
    ::testing::Values(
        FrontCase{"exactly_50", {owned(1, 9, {0, 0, 50, 50}, "Mail")}, 9, "Mail"},
        FrontCase{"w49x400_skipped", {owned(1, 9, {0, 0, 49, 400}, "Small"), owned(2, 9, {0, 0, 400, 400}, "Big")}, 9, "Big"},
        FrontCase{"only_small", {owned(1, 9, {0, 0, 49, 400}, "Small"), owned(2, 9, {0, 0, 400, 10}, "Small")}, 9, std::nullopt},
        FrontCase{"other_pid_skipped", {owned(1, 8, {0, 0, 400, 400}, "Other"), owned(2, 9, {0, 0, 400, 400}, "Mine")}, 9, "Mine"},
        FrontCase{"empty_owner_ends_search", {owned(1, 9, {0, 0, 400, 400}, ""), owned(2, 9, {0, 0, 400, 400}, "Later")}, 9, std::nullopt},
        FrontCase{"no_owner_ends_search", {without(owned(1, 9, {0, 0, 400, 400}, "x"), platform::WINDOW_OWNER_NAME), owned(2, 9, {0, 0, 400, 400}, "Later")}, 9, std::nullopt},
        FrontCase{"missing_bounds_counts", {without(owned(1, 9, {0, 0, 4, 4}, "NoBounds"), platform::WINDOW_BOUNDS)}, 9, "NoBounds"},
        FrontCase{"no_number_skipped", {without(owned(1, 9, {0, 0, 400, 400}, "A"), platform::WINDOW_NUMBER), owned(2, 9, {0, 0, 400, 400}, "B")}, 9, "B"},
        FrontCase{"unlisted_name_still_counts", {without(owned(1, 9, {0, 0, 400, 400}, "NoTitle"), platform::WINDOW_NAME)}, 9, "NoTitle"},
        FrontCase{"no_front_app", {owned(1, 9, {0, 0, 400, 400}, "A")}, std::nullopt, std::nullopt},
        FrontCase{"no_front_app_pid0", {owned(1, 0, {0, 0, 400, 400}, "Zero")}, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(DesktopTest, FrontmostWithoutListOrDisplay) {
  d->windows.reset();
  d->frontmost_pid = 9;
  EXPECT_EQ(screen::frontmost_app_name(), std::nullopt);
  d->windows = std::vector<WindowInfo>{owned(1, 9, {0, 0, 400, 400}, "Mail")};
  // The lookup never reads the display list, so it still finds "Mail".
  d->displays.clear();  // no display does not matter here
  EXPECT_EQ(screen::frontmost_app_name(), "Mail");
}

TEST_F(DesktopTest, WindowInfoValueKinds) {
  // "a\xc3" ends in a cut-off UTF-8 sequence, which the string value turns into U+FFFD.
  WindowInfo w = win(5, {1, 2, 3, 4}, "a\xc3", "o");
  EXPECT_EQ(std::get<std::int64_t>(screen::window_info_value(w, platform::WINDOW_NUMBER)), 5);
  EXPECT_EQ(std::get<std::string>(screen::window_info_value(w, platform::WINDOW_NAME)), "a\ufffd");
  EXPECT_EQ(std::get<Rect>(screen::window_info_value(w, platform::WINDOW_BOUNDS)), (Rect{1, 2, 3, 4}));
  EXPECT_TRUE(std::get<bool>(screen::window_info_value(w, platform::WINDOW_IS_ONSCREEN)));
  // An absent key gives the unknown alternative instead of throwing.
  EXPECT_TRUE(std::holds_alternative<platform::WindowInfoUnknown>(screen::window_info_value(w, "nope")));
}

}  // namespace
}  // namespace mc::testing
