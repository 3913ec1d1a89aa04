#include "actions/encode.hpp"

#include <cstring>
#include <memory>

#include <libdeflate.h>
#include <openssl/evp.h>

namespace mc::actions {
namespace {

constexpr int kCompressionLevel = 1;

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 24));
  out.push_back(std::uint8_t(v >> 16));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

void chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
           std::size_t size) {
  put32(out, static_cast<std::uint32_t>(size));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  put32(out, libdeflate_crc32(0, out.data() + start, size + 4));
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Filters every row with "up" (the first row with "sub", which compresses a row
// without a row above it better than none). Each filtered row starts with its
// filter-type byte.
void filter_rows(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                 std::uint8_t* out) {
  const std::size_t row = std::size_t(width) * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* cur = rgba + y * row;
    std::uint8_t* dst = out + y * (row + 1);
    if (y == 0) {
      dst[0] = 1;  // sub
      for (std::size_t i = 0; i < row; ++i)
        dst[1 + i] = static_cast<std::uint8_t>(cur[i] - (i >= 4 ? cur[i - 4] : 0));
    } else {
      dst[0] = 2;  // up
      const std::uint8_t* prev = cur - row;
      for (std::size_t i = 0; i < row; ++i) dst[1 + i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    }
  }
}

}  // namespace

platform::Result<std::vector<std::uint8_t>> encode_png(const std::uint8_t* rgba,
                                                       std::uint32_t width,
                                                       std::uint32_t height) {
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
    return platform::fail("PNG encoding failed: invalid image size " + std::to_string(width) +
                          "x" + std::to_string(height));
  const std::size_t row = std::size_t(width) * 4 + 1;
  const std::size_t raw_size = row * height;
  std::unique_ptr<std::uint8_t[]> raw(new (std::nothrow) std::uint8_t[raw_size]);
  if (!raw) return platform::fail("PNG encoding failed: out of memory");
  filter_rows(rgba, width, height, raw.get());

  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kCompressionLevel));
  if (!compressor) return platform::fail("PNG encoding failed: no compressor");
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), raw_size);

  std::vector<std::uint8_t> out;
  out.reserve(bound + 64);
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.insert(out.end(), signature, signature + 8);

  std::uint8_t ihdr[13];
  ihdr[0] = std::uint8_t(width >> 24);
  ihdr[1] = std::uint8_t(width >> 16);
  ihdr[2] = std::uint8_t(width >> 8);
  ihdr[3] = std::uint8_t(width);
  ihdr[4] = std::uint8_t(height >> 24);
  ihdr[5] = std::uint8_t(height >> 16);
  ihdr[6] = std::uint8_t(height >> 8);
  ihdr[7] = std::uint8_t(height);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 6;   // colour type RGBA
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // no interlace
  chunk(out, "IHDR", ihdr, sizeof ihdr);

  // IDAT written in place: length, type, zlib stream, CRC.
  std::size_t idat = out.size();
  out.resize(idat + 8 + bound);
  std::size_t zsize = libdeflate_zlib_compress(compressor.get(), raw.get(), raw_size,
                                               out.data() + idat + 8, bound);
  if (zsize == 0 || zsize > 0x7FFFFFFFu) return platform::fail("PNG encoding failed: compression");
  out.resize(idat + 8 + zsize);
  std::uint8_t* head = out.data() + idat;
  head[0] = std::uint8_t(zsize >> 24);
  head[1] = std::uint8_t(zsize >> 16);
  head[2] = std::uint8_t(zsize >> 8);
  head[3] = std::uint8_t(zsize);
  std::memcpy(head + 4, "IDAT", 4);
  put32(out, libdeflate_crc32(0, out.data() + idat + 4, zsize + 4));
  chunk(out, "IEND", nullptr, 0);
  return out;
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  std::string out;
  if (size == 0) return out;
  // EVP_EncodeBlock takes an int length: encode in pieces of a multiple of 3 bytes.
  constexpr std::size_t kPiece = 3 * (1u << 24);
  out.resize(4 * ((size + 2) / 3));
  std::size_t written = 0;
  for (std::size_t off = 0; off < size; off += kPiece) {
    std::size_t n = std::min(kPiece, size - off);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), data + off,
                            static_cast<int>(n));
    written += static_cast<std::size_t>(w);
  }
  out.resize(written);
  return out;
}

}  // namespace mc::actions
