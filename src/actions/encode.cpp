#include "actions/encode.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <memory>

#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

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

// Filters rows y0 to y1 with "up" (the first row with "sub", which compresses a row
// without a row above it better than none). Each filtered row starts with its
// filter-type byte.
void filter_rows(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t y0,
                 std::uint32_t y1, std::uint8_t* out) {
  const std::size_t row = std::size_t(width) * 4;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint8_t* cur = rgba + std::size_t(y) * row;
    std::uint8_t* dst = out + std::size_t(y - y0) * (row + 1);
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

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// Rows of at least this many bytes per band make splitting the work worth it.
constexpr std::size_t kBandMinBytes = 1u << 20;
constexpr unsigned kMaxBands = 8;

unsigned band_count(std::size_t raw_size, std::uint32_t height) {
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  std::size_t by_size = raw_size / kBandMinBytes;
  std::size_t n = std::min<std::size_t>({hw, kMaxBands, by_size, height});
  return static_cast<unsigned>(std::max<std::size_t>(n, 1));
}

// One zlib stream over `raw`, in one piece.
bool compress_whole(const std::uint8_t* raw, std::size_t size, std::vector<std::uint8_t>& out) {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kCompressionLevel));
  if (!compressor) return false;
  std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), size);
  std::size_t start = out.size();
  out.resize(start + bound);
  std::size_t n = libdeflate_zlib_compress(compressor.get(), raw, size, out.data() + start, bound);
  if (n == 0) return false;
  out.resize(start + n);
  return true;
}

// Deflates one band as raw deflate data that the next band's data may follow: a
// sync flush ends every band but the last, which ends the stream.
bool deflate_band(const std::uint8_t* raw, std::size_t size, bool last, std::vector<std::uint8_t>& out) {
  z_stream z{};
  if (deflateInit2(&z, kCompressionLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&z, size) + 16);
  z.next_in = const_cast<std::uint8_t*>(raw);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  bool ok = last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0);
  out.resize(z.total_out);
  deflateEnd(&z);
  return ok;
}

}  // namespace

platform::Result<std::vector<std::uint8_t>> encode_png(const std::uint8_t* rgba,
                                                       std::uint32_t width,
                                                       std::uint32_t height) {
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu / 4 || height > 0x7FFFFFFFu)
    return platform::fail("PNG encoding failed: invalid image size " + std::to_string(width) +
                          "x" + std::to_string(height));
  const std::size_t row = std::size_t(width) * 4 + 1;
  const std::size_t raw_size = row * height;
  if (raw_size > 0xFFFFFFFFu) return platform::fail("PNG encoding failed: image too large");
  std::unique_ptr<std::uint8_t[]> raw(new (std::nothrow) std::uint8_t[raw_size]);
  if (!raw) return platform::fail("PNG encoding failed: out of memory");

  std::vector<std::uint8_t> out;
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.insert(out.end(), signature, signature + 8);
  std::uint8_t ihdr[13];
  put_u32(ihdr, width);
  put_u32(ihdr + 4, height);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 6;   // colour type RGBA
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // no interlace
  chunk(out, "IHDR", ihdr, sizeof ihdr);

  // IDAT: length and type first, the zlib stream, then the CRC.
  const std::size_t idat = out.size();
  out.resize(idat + 8);
  std::memcpy(out.data() + idat + 4, "IDAT", 4);

  const unsigned bands = band_count(raw_size, height);
  if (bands == 1) {
    filter_rows(rgba, width, 0, height, raw.get());
    if (!compress_whole(raw.get(), raw_size, out)) return platform::fail("PNG encoding failed: compression");
  } else {
    // Bands of rows are filtered and compressed at the same time; each band's
    // deflate data ends on a byte boundary, so they join into one stream.
    std::vector<std::vector<std::uint8_t>> parts(bands);
    std::vector<uLong> adlers(bands);
    std::vector<std::size_t> sizes(bands);
    std::vector<char> ok(bands, 0);
    auto work = [&](unsigned b) {
      std::uint32_t y0 = std::uint32_t(std::uint64_t(height) * b / bands);
      std::uint32_t y1 = std::uint32_t(std::uint64_t(height) * (b + 1) / bands);
      std::uint8_t* band = raw.get() + std::size_t(y0) * row;
      filter_rows(rgba, width, y0, y1, band);
      sizes[b] = std::size_t(y1 - y0) * row;
      adlers[b] = adler32(adler32(0, nullptr, 0), band, static_cast<uInt>(sizes[b]));
      ok[b] = deflate_band(band, sizes[b], b + 1 == bands, parts[b]);
    };
    std::vector<std::thread> threads;
    threads.reserve(bands - 1);
    try {
      for (unsigned b = 1; b < bands; ++b) threads.emplace_back(work, b);
    } catch (const std::system_error&) {
      // Not enough threads: the bands left over run here.
    }
    work(0);
    for (unsigned b = 1 + unsigned(threads.size()); b < bands; ++b) work(b);
    for (auto& t : threads) t.join();
    for (unsigned b = 0; b < bands; ++b)
      if (!ok[b]) return platform::fail("PNG encoding failed: compression");
    uLong adler = adlers[0];
    for (unsigned b = 1; b < bands; ++b) adler = adler32_combine(adler, adlers[b], static_cast<z_off_t>(sizes[b]));
    out.push_back(0x78);  // deflate, 32 KiB window
    out.push_back(0x01);  // fastest compression, no dictionary
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    std::uint8_t tail[4];
    put_u32(tail, static_cast<std::uint32_t>(adler));
    out.insert(out.end(), tail, tail + 4);
  }
  const std::size_t zsize = out.size() - idat - 8;
  if (zsize > 0x7FFFFFFFu) return platform::fail("PNG encoding failed: image too large");
  put_u32(out.data() + idat, static_cast<std::uint32_t>(zsize));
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
