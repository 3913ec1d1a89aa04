// The picture work of a recording frame: size rule, triangle resize, RGB, the JPEG
// file's structure (read from its bytes) and base64.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <openssl/evp.h>

#include "screen/encode.hpp"
#include "screen/frame.hpp"

namespace {

using mc::screen::FrameSize;
using mc::screen::RgbaImage;

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  RgbaImage img{w, h, {}};
  img.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) std::copy(px.begin(), px.end(), &img.pixels[i * 4]);
  return img;
}

RgbaImage noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::mt19937 rng(seed);
  for (auto& b : img.pixels) b = static_cast<std::uint8_t>(rng());
  return img;
}

std::vector<std::uint8_t> base64_decode(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  std::size_t size = static_cast<std::size_t>(std::max(n, 0));
  if (text.size() >= 1 && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// ---------------------------------------------------------------------------------
// Size rule

TEST(FrameSize, FitsIntoTheBoxWhoseHeightIsRoundedDownFirst) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  const Case cases[] = {
      {3456, 2234, 1279, 827}, {1281, 800, 1279, 799}, {2880, 1800, 1280, 800}, {1920, 1080, 1280, 720},
      {3024, 1964, 1280, 831}, {2560, 1600, 1280, 800}, {1280, 800, 1280, 800},  {1280, 5000, 1280, 5000},
      {800, 600, 800, 600},    {1, 1, 1, 1},            {5120, 1, 1, 1},      {1281, 0, 1280, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mc::screen::frame_size(c.w, c.h), (FrameSize{c.want_w, c.want_h})) << c.w << "x" << c.h;
  }
}

TEST(FrameSize, EncodedFrameHasThatSize) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  const Case cases[] = {{3456, 2234, 1279, 827}, {1281, 800, 1279, 799}, {2880, 1800, 1280, 800}, {1280, 64, 1280, 64},
                        {640, 480, 640, 480}};
  for (const auto& c : cases) {
    auto out = mc::screen::encode_frame(solid(c.w, c.h, {90, 120, 200, 255}));
    ASSERT_TRUE(out.ok()) << out.error().message;
    const auto jpeg = base64_decode(*out);
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
    EXPECT_EQ(d.image_width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(d.image_height, c.want_h) << c.w << "x" << c.h;
    jpeg_destroy_decompress(&d);
  }
}

// ---------------------------------------------------------------------------------
// Triangle filter

TEST(ResizeTriangle, WeightsSumToOneEverywhereEdgesIncluded) {
  // Any error in the per-pixel normalisation shows as a changed colour, most often
  // at the edges where taps fall outside the picture.
  const std::array<std::uint8_t, 4> px{255, 17, 128, 3};
  const std::pair<std::uint32_t, std::uint32_t> sizes[][2] = {
      {{2880, 30}, {1280, 13}}, {{1281, 7}, {1279, 6}}, {{97, 61}, {13, 5}}, {{10, 10}, {1, 1}}, {{3, 9}, {3, 4}}};
  for (const auto& s : sizes) {
    const auto src = solid(s[0].first, s[0].second, px);
    const auto out = mc::screen::resize_triangle(src.pixels.data(), s[0].first, s[0].second, s[1].first, s[1].second);
    ASSERT_EQ(out.width, s[1].first);
    ASSERT_EQ(out.height, s[1].second);
    ASSERT_EQ(out.pixels.size(), std::size_t{out.width} * out.height * 4);
    for (std::size_t i = 0; i < out.pixels.size(); ++i)
      ASSERT_EQ(out.pixels[i], px[i % 4]) << "pixel " << i / 4 << " of " << s[1].first << "x" << s[1].second;
  }
}

TEST(ResizeTriangle, KeepsARampInPlace) {
  // A symmetric tent keeps a linear ramp linear: output pixel i, centred on source
  // coordinate (i + 0.5) * scale, reads the ramp's value there. A shifted centre or a
  // lopsided filter moves the ramp.
  const std::uint32_t sw = 250, dw = 100, h = 4;
  RgbaImage src{sw, h, std::vector<std::uint8_t>(sw * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < sw; ++x)
      for (int c = 0; c < 4; ++c) src.pixels[(y * sw + x) * 4 + c] = static_cast<std::uint8_t>(x);
  const auto out = mc::screen::resize_triangle(src.pixels.data(), sw, h, dw, 2);
  const double scale = double(sw) / dw;
  for (std::uint32_t i = 2; i + 2 < dw; ++i) {  // away from the edges
    const double want = (i + 0.5) * scale - 0.5;
    for (std::uint32_t y = 0; y < 2; ++y)
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(out.pixels[(y * dw + i) * 4 + c], want, 0.51) << "x " << i;
  }
}

TEST(ResizeTriangle, RadiusIsOneSourcePixelTimesTheReduction) {
  // One lit column: it reaches exactly the output pixels whose centres lie closer
  // than `scale` source pixels to it, and it reaches the vertical axis the same way.
  const std::uint32_t sw = 100, dw = 40;  // scale 2.5
  const double scale = double(sw) / dw;
  for (std::uint32_t lit : {0u, 37u, 50u, 99u}) {
    RgbaImage src{sw, sw, std::vector<std::uint8_t>(sw * sw * 4, 0)};
    for (std::uint32_t y = 0; y < sw; ++y)
      for (int c = 0; c < 4; ++c) src.pixels[(y * sw + lit) * 4 + c] = 255;
    const auto out = mc::screen::resize_triangle(src.pixels.data(), sw, sw, dw, dw);
    std::set<std::uint32_t> want, got;
    for (std::uint32_t i = 0; i < dw; ++i) {
      // Weight below half a grey level rounds to 0; keep clear of that boundary.
      const double d = std::fabs(lit + 0.5 - (i + 0.5) * scale) / scale;
      if (d < 1.0 - 0.02) want.insert(i);
      if (out.pixels[(dw / 2 * dw + i) * 4] != 0) got.insert(i);
      if (d >= 1.0) {
        EXPECT_EQ(out.pixels[(dw / 2 * dw + i) * 4], 0) << "lit " << lit << " x " << i;
      }
    }
    for (auto i : want) EXPECT_TRUE(got.count(i)) << "lit " << lit << " x " << i;
  }
  // The same along y: transpose the picture.
  RgbaImage src{8, sw, std::vector<std::uint8_t>(8 * sw * 4, 0)};
  for (std::uint32_t x = 0; x < 8; ++x)
    for (int c = 0; c < 4; ++c) src.pixels[(50 * 8 + x) * 4 + c] = 255;
  const auto out = mc::screen::resize_triangle(src.pixels.data(), 8, sw, 8, dw);
  for (std::uint32_t i = 0; i < dw; ++i) {
    const double d = std::fabs(50.5 - (i + 0.5) * scale) / scale;
    if (d >= 1.0) {
      EXPECT_EQ(out.pixels[(i * 8 + 4) * 4], 0) << "y " << i;
    } else if (d < 0.98) {
      EXPECT_NE(out.pixels[(i * 8 + 4) * 4], 0) << "y " << i;
    }
  }
}

TEST(ResizeTriangle, ChannelsStayApart) {
  const auto src = noise(300, 200, 7);
  // Same picture with channels rotated: each output channel must follow its own.
  RgbaImage rot = src;
  for (std::size_t i = 0; i < rot.pixels.size(); i += 4) std::rotate(&rot.pixels[i], &rot.pixels[i + 1], &rot.pixels[i + 4]);
  const auto a = mc::screen::resize_triangle(src.pixels.data(), 300, 200, 128, 85);
  const auto b = mc::screen::resize_triangle(rot.pixels.data(), 300, 200, 128, 85);
  for (std::size_t i = 0; i < a.pixels.size(); i += 4)
    for (int c = 0; c < 4; ++c) ASSERT_EQ(a.pixels[i + (c + 1) % 4], b.pixels[i + c]) << i;
}

TEST(RgbaToRgb, DropsAlphaWithoutBlending) {
  RgbaImage img{2, 1, {10, 20, 30, 0, 200, 201, 202, 128}};
  EXPECT_EQ(mc::screen::rgba_to_rgb(img), (std::vector<std::uint8_t>{10, 20, 30, 200, 201, 202}));
}

// ---------------------------------------------------------------------------------
// JPEG file structure

// ITU-T T.81 Annex K example tables, natural (row by row) order.
constexpr int LUMA[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int CHROMA[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
                             99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Position in natural order of the k-th coefficient of the zig-zag sequence.
constexpr int ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct Segment {
  std::uint8_t marker;
  std::vector<std::uint8_t> body;  // after the length field
};

// Splits the file into its marker segments up to and including SOS.
std::vector<Segment> segments(const std::vector<std::uint8_t>& f) {
  std::vector<Segment> out;
  EXPECT_GE(f.size(), 4u);
  EXPECT_EQ(f[0], 0xFF);
  EXPECT_EQ(f[1], 0xD8);  // SOI
  std::size_t p = 2;
  while (p + 4 <= f.size()) {
    EXPECT_EQ(f[p], 0xFF) << "at " << p;
    const std::uint8_t m = f[p + 1];
    const std::size_t len = std::size_t{f[p + 2]} << 8 | f[p + 3];
    if (p + 2 + len > f.size()) {
      ADD_FAILURE() << "segment runs past the end";
      break;
    }
    out.push_back({m, std::vector<std::uint8_t>(f.begin() + p + 4, f.begin() + p + 2 + len)});
    p += 2 + len;
    if (m == 0xDA) break;
  }
  EXPECT_EQ(f[f.size() - 2], 0xFF);
  EXPECT_EQ(f[f.size() - 1], 0xD9);  // EOI
  return out;
}

std::vector<std::uint8_t> encode(std::uint32_t w, std::uint32_t h) {
  const auto img = noise(w, h, 3);
  const auto rgb = mc::screen::rgba_to_rgb(img);
  auto out = mc::screen::encode_jpeg_rgb(rgb.data(), w, h);
  EXPECT_TRUE(out.ok());
  return *out;
}

TEST(FrameJpeg, MarkersAreJfif102BaselineFourFourFour) {
  const auto file = encode(40, 24);
  const auto segs = segments(file);
  ASSERT_FALSE(segs.empty());

  // APP0 first: "JFIF\0", version 1.02, no unit, density 1:1, no thumbnail.
  EXPECT_EQ(segs[0].marker, 0xE0);
  EXPECT_EQ(segs[0].body, (std::vector<std::uint8_t>{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));

  std::map<int, std::vector<int>> dqt;  // table id -> zig-zag values
  std::vector<Segment> dht;
  const Segment* sof = nullptr;
  const Segment* sos = nullptr;
  for (const auto& s : segs) {
    EXPECT_FALSE(s.marker >= 0xE1 && s.marker <= 0xEF) << "application segment " << int(s.marker);
    EXPECT_NE(s.marker, 0xC2) << "progressive";
    if (s.marker == 0xDB) {
      for (std::size_t p = 0; p + 65 <= s.body.size(); p += 65) {
        EXPECT_EQ(s.body[p] >> 4, 0) << "8-bit table";
        dqt[s.body[p] & 15] = std::vector<int>(s.body.begin() + p + 1, s.body.begin() + p + 65);
      }
    }
    if (s.marker == 0xC4) dht.push_back(s);
    if (s.marker == 0xC0) sof = &s;
    if (s.marker == 0xDA) sos = &s;
  }

  // Quantisation: Annex K scaled by 80 %, clamped to 1..255.
  ASSERT_EQ(dqt.size(), 2u);
  for (int t = 0; t < 2; ++t) {
    const int* base = t == 0 ? LUMA : CHROMA;
    for (int k = 0; k < 64; ++k) {
      const int want = std::clamp((base[ZIGZAG[k]] * 80 + 50) / 100, 1, 255);
      EXPECT_EQ(dqt[t][k], want) << "table " << t << " coefficient " << k;
    }
  }

  // SOF0: 8-bit, 40x24, three components 1, 2, 3, all 1x1, tables 0, 1, 1.
  ASSERT_NE(sof, nullptr) << "no baseline frame header";
  EXPECT_EQ(sof->body, (std::vector<std::uint8_t>{8, 0, 24, 0, 40, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}));

  // SOS: components 1, 2, 3 with Huffman tables 0/0, 1/1, 1/1.
  ASSERT_NE(sos, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(sos->body.begin(), sos->body.begin() + 7),
            (std::vector<std::uint8_t>{3, 1, 0x00, 2, 0x11, 3, 0x11}));

  // Huffman: the typical tables (code-length counts; the symbol sets follow).
  std::map<int, std::pair<std::vector<int>, std::vector<int>>> tables;  // class<<4|id
  for (const auto& s : dht) {
    std::size_t p = 0;
    while (p + 17 <= s.body.size()) {
      const int tc = s.body[p];
      std::vector<int> bits(s.body.begin() + p + 1, s.body.begin() + p + 17);
      int n = 0;
      for (int b : bits) n += b;
      ASSERT_LE(p + 17 + n, s.body.size());
      std::vector<int> vals(s.body.begin() + p + 17, s.body.begin() + p + 17 + n);
      tables[tc] = {bits, vals};
      p += 17 + n;
    }
  }
  ASSERT_EQ(tables.size(), 4u);
  const std::vector<int> dc_luma_bits{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<int> dc_chroma_bits{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
  const std::vector<int> ac_luma_bits{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
  const std::vector<int> ac_chroma_bits{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
  std::vector<int> dc_vals(12);
  for (int i = 0; i < 12; ++i) dc_vals[i] = i;
  EXPECT_EQ(tables[0x00].first, dc_luma_bits);
  EXPECT_EQ(tables[0x00].second, dc_vals);
  EXPECT_EQ(tables[0x01].first, dc_chroma_bits);
  EXPECT_EQ(tables[0x01].second, dc_vals);
  EXPECT_EQ(tables[0x10].first, ac_luma_bits);
  EXPECT_EQ(tables[0x11].first, ac_chroma_bits);
  // Both AC tables hold every run/size symbol once: EOB, ZRL and (run 0..15, size 1..10).
  std::multiset<int> ac_symbols{0x00, 0xF0};
  for (int r = 0; r < 16; ++r)
    for (int s = 1; s <= 10; ++s) ac_symbols.insert(r << 4 | s);
  for (int tc : {0x10, 0x11}) {
    const auto& v = tables[tc].second;
    EXPECT_EQ(std::multiset<int>(v.begin(), v.end()), ac_symbols) << "table " << tc;
  }
  // The first symbols of each, as listed in Annex K.3.
  EXPECT_EQ(std::vector<int>(tables[0x10].second.begin(), tables[0x10].second.begin() + 12),
            (std::vector<int>{0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06}));
  EXPECT_EQ(std::vector<int>(tables[0x11].second.begin(), tables[0x11].second.begin() + 12),
            (std::vector<int>{0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41}));
}

TEST(FrameJpeg, DecodesBackToThePicture) {
  // A smooth picture survives quality 60 closely; a broken colour conversion or a
  // swapped channel does not.
  const std::uint32_t w = 64, h = 48;
  std::vector<std::uint8_t> rgb(w * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      rgb[(y * w + x) * 3 + 0] = static_cast<std::uint8_t>(x * 4);
      rgb[(y * w + x) * 3 + 1] = static_cast<std::uint8_t>(y * 5);
      rgb[(y * w + x) * 3 + 2] = 200;
    }
  auto out = mc::screen::encode_jpeg_rgb(rgb.data(), w, h);
  ASSERT_TRUE(out.ok());
  const auto& file = *out;
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), file.size());
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  std::vector<std::uint8_t> back(w * h * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = &back[d.output_scanline * w * 3];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  double worst = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i) worst = std::max(worst, std::fabs(double(rgb[i]) - back[i]));
  EXPECT_LT(worst, 24);
}

TEST(FrameJpeg, EncoderFailuresComeBackAsText) {
  // Over the format's side limit: the encoder's own message.
  std::vector<std::uint8_t> row(70000 * 3);
  auto wide = mc::screen::encode_jpeg_rgb(row.data(), 70000, 1);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().message, "Maximum supported image dimension is 65500 pixels");

  // An empty picture.
  auto empty = mc::screen::encode_frame(RgbaImage{0, 0, {}});
  ASSERT_FALSE(empty.ok());
  EXPECT_FALSE(empty.error().message.empty());

  // Pixel data shorter than the stated size is refused, not read past.
  auto short_data = mc::screen::encode_frame(RgbaImage{2000, 1000, std::vector<std::uint8_t>(100)});
  ASSERT_FALSE(short_data.ok());

  // And after all that the encoder still works.
  EXPECT_TRUE(mc::screen::encode_frame(solid(8, 8, {1, 2, 3, 4})).ok());
}

// ---------------------------------------------------------------------------------
// Frames read from a capture in place

// The picture as a capture lends it: rows `pad` bytes longer than the pixels, in a
// blue-first or red-first layout, the fourth byte whatever the server left there.
RgbaImage as_capture(const RgbaImage& rgba, mc::platform::PixelLayout layout, std::size_t pad) {
  const bool bgr = layout == mc::platform::PixelLayout::Bgrx || layout == mc::platform::PixelLayout::Bgra;
  mc::platform::RawImage raw{.width = rgba.width, .height = rgba.height,
                             .stride = std::size_t{rgba.width} * 4 + pad, .layout = layout};
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(raw.stride * rgba.height, 0xEE);
  for (std::size_t y = 0; y < rgba.height; ++y)
    for (std::size_t x = 0; x < rgba.width; ++x) {
      const std::uint8_t* s = &rgba.pixels[(y * rgba.width + x) * 4];
      std::uint8_t* d = &(*bytes)[y * raw.stride + x * 4];
      d[0] = bgr ? s[2] : s[0];
      d[1] = s[1];
      d[2] = bgr ? s[0] : s[2];
      d[3] = static_cast<std::uint8_t>(x * 31 + y);  // never part of the frame
    }
  raw.lent = std::shared_ptr<const std::uint8_t>(bytes, bytes->data());
  raw.lent_size = bytes->size();
  RgbaImage out{rgba.width, rgba.height, {}};
  out.capture = std::move(raw);
  return out;
}

// Sizes change between frames (a display is plugged in, the resolution changes) and
// working memory is reused across them: every frame must be the one its own picture
// gives, whatever the previous, larger or smaller, frame left behind.
TEST(FrameFromCapture, SameFrameAsThePackedPictureAcrossSizesAndLayouts) {
  struct Case {
    std::uint32_t w, h;
    mc::platform::PixelLayout layout;
    std::size_t pad;
  };
  using L = mc::platform::PixelLayout;
  const Case cases[] = {{2880, 1800, L::Bgrx, 0}, {1300, 700, L::Bgra, 64}, {3456, 2234, L::Rgbx, 16},
                        {1281, 800, L::Bgrx, 4},  {640, 480, L::Bgrx, 128}, {2880, 1800, L::Rgba, 0}};
  unsigned seed = 1;
  for (const auto& c : cases) {
    const RgbaImage rgba = noise(c.w, c.h, seed++);
    const auto want = mc::screen::encode_frame(rgba);
    const auto got = mc::screen::encode_frame(as_capture(rgba, c.layout, c.pad));
    ASSERT_TRUE(want.ok());
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, *want) << c.w << "x" << c.h;
  }
}

// The recording and other jobs run on several blocking-pool threads at once.
TEST(FrameFromCapture, ConcurrentFramesEachGetTheirOwnPicture) {
  constexpr int THREADS = 4;
  std::vector<RgbaImage> pictures;
  std::vector<std::string> want;
  for (int t = 0; t < THREADS; ++t) {
    pictures.push_back(as_capture(noise(1920 + 320 * t, 1080 + 100 * t, 50 + t), mc::platform::PixelLayout::Bgrx, 8));
    want.push_back(mc::screen::encode_frame(pictures.back()).value());
  }
  std::vector<int> mismatches(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        auto out = mc::screen::encode_frame(pictures[t]);
        if (!out.ok() || *out != want[t]) ++mismatches[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(FrameFromCapture, RowsShorterThanThePictureAreRefused) {
  RgbaImage img = as_capture(solid(2000, 1000, {1, 2, 3, 4}), mc::platform::PixelLayout::Bgrx, 0);
  img.capture->lent_size -= 1;  // the last row one byte short
  auto out = mc::screen::encode_frame(img);
  ASSERT_FALSE(out.ok());
  img.capture->lent_size += 1;
  img.capture->stride = 2000 * 4 - 4;  // rows overlapping
  EXPECT_FALSE(mc::screen::encode_frame(img).ok());
}

// ---------------------------------------------------------------------------------
// base64

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, want] : cases)
    EXPECT_EQ(mc::screen::base64(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), want) << in;
}

TEST(Base64, LongInputHasNoLineBreaksAndRoundTrips) {
  // Longer than one internal chunk, with a remainder of one byte.
  std::vector<std::uint8_t> data((std::size_t{3} << 20) * 2 + 1);
  std::mt19937 rng(11);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const auto text = mc::screen::base64(data.data(), data.size());
  EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(base64_decode(text), data);
}

}  // namespace
