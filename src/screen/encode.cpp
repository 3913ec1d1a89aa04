#include "screen/encode.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <system_error>
#include <thread>

#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

namespace mc::screen {
namespace {

using platform::PixelLayout;

constexpr int COMPRESSION_LEVEL = 1;
// Rows of at least this many bytes per band make splitting the work worth it.
constexpr std::size_t BAND_MIN_BYTES = 1u << 20;
constexpr unsigned MAX_BANDS = 8;
// Filtered rows a band compresses at a time.
constexpr std::size_t CHUNK_BYTES = 256u << 10;

struct ScratchPool {
  // A screenshot takes three buffers, a recording frame one.
  static constexpr std::size_t KEPT = 4;
  std::mutex mutex;
  std::vector<std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>> buffers;
};

ScratchPool& scratch_pool() {
  static ScratchPool pool;
  return pool;
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// Writes a whole chunk at p; returns its end.
std::uint8_t* put_chunk(std::uint8_t* p, const char type[4], const std::uint8_t* data, std::size_t size) {
  put_u32(p, static_cast<std::uint32_t>(size));
  std::memcpy(p + 4, type, 4);
  if (size) std::memcpy(p + 8, data, size);
  put_u32(p + 8 + size, libdeflate_crc32(0, p + 4, size + 4));
  return p + 12 + size;
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Eight bytes at a time, widened so that the predictor's sums do not wrap.
using Lanes = std::int16_t __attribute__((vector_size(16)));
using Bytes = std::uint8_t __attribute__((vector_size(8)));

Lanes widen(const std::uint8_t* p) {
  Bytes v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, Lanes);
}

Lanes magnitude(Lanes x) {
  Lanes sign = x >> 15;
  return (x ^ sign) - sign;
}

std::uint8_t paeth_predictor(int a, int b, int c) {
  int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

void paeth_row(const std::uint8_t* line, const std::uint8_t* above, std::uint8_t* dst, std::size_t n) {
  std::size_t i = 0;
  // The first pixel has nothing to its left: the predictor is the byte above.
  for (; i < 4 && i < n; ++i) dst[i] = static_cast<std::uint8_t>(line[i] - above[i]);
  for (; i + 8 <= n; i += 8) {
    Lanes a = widen(line + i - 4), b = widen(above + i), c = widen(above + i - 4);
    Lanes pa = magnitude(b - c), pb = magnitude(a - c), pc = magnitude(a + b - c - c);
    Lanes take_a = (pa <= pb) & (pa <= pc), take_b = pb <= pc;
    Lanes pred = (a & take_a) | (~take_a & ((b & take_b) | (c & ~take_b)));
    Bytes out = __builtin_convertvector(widen(line + i) - pred, Bytes);
    std::memcpy(dst + i, &out, sizeof out);
  }
  for (; i < n; ++i)
    dst[i] = static_cast<std::uint8_t>(line[i] - paeth_predictor(line[i - 4], above[i], above[i - 4]));
}

// Converts and filters rows y0 to y1 into `out`, each filtered row after its
// filter-type byte: "paeth" for every row but the first, which gets "sub". Paeth
// predicts flat runs, repeated rows and smooth gradients alike, so one choice
// serves text and photographs without trying every filter per row.
// `rows` is scratch room for two converted rows.
void filter_rows(const PixelRows& px, std::uint32_t y0, std::uint32_t y1, std::uint8_t* out,
                 std::uint8_t* rows) {
  const std::size_t n = std::size_t(px.width) * 4;
  std::uint8_t* prev = rows;
  std::uint8_t* cur = rows + n;
  const bool packed_rgba = px.layout == PixelLayout::Rgba;
  auto row_at = [&](std::uint32_t y, std::uint8_t* room) -> const std::uint8_t* {
    const std::uint8_t* src = px.data + std::size_t(y) * px.stride;
    if (packed_rgba) return src;
    to_rgba_row(src, room, px.width, px.layout);
    return room;
  };
  const std::uint8_t* above = y0 > 0 ? row_at(y0 - 1, prev) : nullptr;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint8_t* line = row_at(y, cur);
    std::uint8_t* dst = out + std::size_t(y - y0) * (n + 1);
    if (!above) {
      dst[0] = 1;  // sub
      for (std::size_t i = 0; i < n; ++i)
        dst[1 + i] = static_cast<std::uint8_t>(line[i] - (i >= 4 ? line[i - 4] : 0));
    } else {
      dst[0] = 4;  // paeth
      paeth_row(line, above, dst + 1, n);
    }
    above = line;
    if (!packed_rgba) std::swap(prev, cur);
  }
}

// Filters and deflates rows y0 to y1 of the picture, a chunk of rows at a time, as
// raw deflate data that the next band's data may follow: a sync flush ends every
// band but the last, which ends the stream. `chunk` holds `chunk_rows` filtered
// rows, `rows` two converted ones. Returns the size written, 0 on failure; `adler`
// gets the Adler-32 of the band's filtered bytes.
std::size_t deflate_band(const PixelRows& px, std::uint32_t y0, std::uint32_t y1, bool last, std::uint8_t* chunk,
                         std::uint32_t chunk_rows, std::uint8_t* rows, std::uint8_t* out, std::size_t room,
                         uLong& adler) {
  const std::size_t row = std::size_t(px.width) * 4 + 1;
  adler = adler32(0, nullptr, 0);
  z_stream z{};
  if (deflateInit2(&z, COMPRESSION_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  z.next_out = out;
  z.avail_out = static_cast<uInt>(room);
  bool ok = true;
  for (std::uint32_t y = y0; ok && y < y1;) {
    const std::uint32_t end = std::min(y1, y + chunk_rows);
    filter_rows(px, y, end, chunk, rows);
    const std::size_t size = std::size_t(end - y) * row;
    adler = adler32(adler, chunk, static_cast<uInt>(size));
    z.next_in = chunk;
    z.avail_in = static_cast<uInt>(size);
    const bool done = end == y1;
    int rc = deflate(&z, !done ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH);
    ok = done && last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0);
    y = end;
  }
  std::size_t written = z.total_out;
  deflateEnd(&z);
  return ok ? written : 0;
}

std::size_t band_bound(std::size_t size) {
  // deflateBound for the default settings plus room for the flush marker.
  return size + (size >> 12) + (size >> 14) + (size >> 25) + 13 + 6 + 16;
}

// Encodes the PNG file into `png`, which it sizes; returns the file's length.
Result<std::size_t> encode_into(const PixelRows& px, std::unique_ptr<Scratch>& png) {
  if (px.width == 0 || px.height == 0 || px.width > 0x7FFFFFFFu / 4 || px.height > 0x7FFFFFFFu)
    return fail("PNG encoding failed: invalid image size " + std::to_string(px.width) + "x" +
                std::to_string(px.height));
  const std::size_t n = std::size_t(px.width) * 4;
  const std::size_t row = n + 1;
  const std::size_t raw_size = row * px.height;
  if (raw_size > 0xFFFFFFFFu) return fail("PNG encoding failed: image too large");
  if (px.stride < n && px.height > 1) return fail("PNG encoding failed: rows overlap");

  const unsigned bands = band_count(raw_size, px.height, BAND_MIN_BYTES, MAX_BANDS);
  // One band filters the whole picture for a one-shot compression; several filter a
  // chunk of rows at a time each, which stays in cache while it is compressed.
  const auto chunk_rows = static_cast<std::uint32_t>(std::max<std::size_t>(1, CHUNK_BYTES / row));
  Scratch raw(bands == 1 ? raw_size : std::size_t(chunk_rows) * row * bands);
  if (!raw) return fail("PNG encoding failed: out of memory");
  std::vector<std::uint8_t> rows(2 * n * bands);

  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
  std::size_t zbound = 0;
  std::vector<std::size_t> offsets(bands + 1, 0);
  if (bands == 1) {
    compressor.reset(libdeflate_alloc_compressor(COMPRESSION_LEVEL));
    if (!compressor) return fail("PNG encoding failed: no compressor");
    zbound = libdeflate_zlib_compress_bound(compressor.get(), raw_size);
  } else {
    for (unsigned b = 0; b < bands; ++b) {
      std::size_t y0 = std::size_t(px.height) * b / bands, y1 = std::size_t(px.height) * (b + 1) / bands;
      offsets[b + 1] = offsets[b] + band_bound((y1 - y0) * row);
    }
    zbound = 2 + offsets[bands] + 4;
  }
  // Signature, IHDR, IDAT head, the zlib data, IDAT CRC, IEND.
  const std::size_t head = 8 + 25 + 8;
  const std::size_t file_bound = head + zbound + 4 + 12;
  png = std::make_unique<Scratch>(file_bound);
  if (!*png) return fail("PNG encoding failed: out of memory");
  std::uint8_t* file = png->data();

  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::memcpy(file, signature, 8);
  std::uint8_t ihdr[13];
  put_u32(ihdr, px.width);
  put_u32(ihdr + 4, px.height);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 6;   // colour type RGBA
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // no interlace
  std::uint8_t* idat = put_chunk(file + 8, "IHDR", ihdr, sizeof ihdr);
  std::memcpy(idat + 4, "IDAT", 4);
  std::uint8_t* z = idat + 8;
  std::size_t zsize = 0;

  if (bands == 1) {
    filter_rows(px, 0, px.height, raw.data(), rows.data());
    zsize = libdeflate_zlib_compress(compressor.get(), raw.data(), raw_size, z, zbound);
    if (zsize == 0) return fail("PNG encoding failed: compression");
  } else {
    // Bands of rows are converted, filtered and compressed at the same time, each
    // into its own stretch of the file; each band's deflate data ends on a byte
    // boundary, so moved together they form one stream.
    std::vector<uLong> adlers(bands);
    std::vector<std::size_t> sizes(bands), written(bands, 0);
    std::uint8_t* parts = z + 2;
    auto work = [&](unsigned b) {
      std::uint32_t y0 = std::uint32_t(std::uint64_t(px.height) * b / bands);
      std::uint32_t y1 = std::uint32_t(std::uint64_t(px.height) * (b + 1) / bands);
      sizes[b] = std::size_t(y1 - y0) * row;
      written[b] = deflate_band(px, y0, y1, b + 1 == bands, raw.data() + std::size_t(chunk_rows) * row * b,
                                chunk_rows, rows.data() + 2 * n * b, parts + offsets[b],
                                offsets[b + 1] - offsets[b], adlers[b]);
    };
    run_bands(bands, work);
    z[0] = 0x78;  // deflate, 32 KiB window
    z[1] = 0x01;  // fastest compression, no dictionary
    zsize = 2;
    uLong adler = adlers[0];
    for (unsigned b = 0; b < bands; ++b) {
      if (written[b] == 0) return fail("PNG encoding failed: compression");
      std::memmove(z + zsize, parts + offsets[b], written[b]);  // never past the next band's data
      zsize += written[b];
      if (b > 0) adler = adler32_combine(adler, adlers[b], static_cast<z_off_t>(sizes[b]));
    }
    put_u32(z + zsize, static_cast<std::uint32_t>(adler));
    zsize += 4;
  }
  if (zsize > 0x7FFFFFFFu) return fail("PNG encoding failed: image too large");
  put_u32(idat, static_cast<std::uint32_t>(zsize));
  put_u32(z + zsize, libdeflate_crc32(0, idat + 4, zsize + 4));
  std::uint8_t* end = put_chunk(z + zsize + 4, "IEND", nullptr, 0);
  return static_cast<std::size_t>(end - file);
}

}  // namespace

Scratch::Scratch(std::size_t size) {
  {
    auto& pool = scratch_pool();
    std::lock_guard lock(pool.mutex);
    auto& list = pool.buffers;
    // The smallest that fits, else the largest (replaced by a larger one below).
    auto it = list.end();
    for (auto b = list.begin(); b != list.end(); ++b)
      if (b->second >= size && (it == list.end() || b->second < it->second)) it = b;
    if (it == list.end())
      it = std::max_element(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    if (it != list.end()) {
      buffer_.data = std::move(it->first);
      buffer_.size = it->second;
      list.erase(it);
    }
  }
  if (buffer_.size < size) {
    buffer_.data.reset(new (std::nothrow) std::uint8_t[size]);
    buffer_.size = buffer_.data ? size : 0;
  }
}

Scratch::~Scratch() {
  if (!buffer_.data) return;
  auto& pool = scratch_pool();
  std::lock_guard lock(pool.mutex);
  if (pool.buffers.size() < ScratchPool::KEPT) {
    try {
      pool.buffers.emplace_back(std::move(buffer_.data), buffer_.size);
    } catch (const std::bad_alloc&) {
      // Not kept; freed with this object.
    }
  }
}

unsigned band_count(std::size_t bytes, std::size_t rows, std::size_t min_bytes, unsigned max) {
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  std::size_t by_size = bytes / std::max<std::size_t>(min_bytes, 1);
  std::size_t n = std::min<std::size_t>({hw, max, by_size, rows});
  return static_cast<unsigned>(std::max<std::size_t>(n, 1));
}

void run_bands(unsigned bands, const std::function<void(unsigned)>& work) {
  std::vector<std::thread> threads;
  try {
    threads.reserve(bands > 0 ? bands - 1 : 0);
    for (unsigned b = 1; b < bands; ++b) threads.emplace_back(work, b);
  } catch (const std::system_error&) {
    // Not enough threads: the bands left over run here.
  } catch (const std::bad_alloc&) {
  }
  if (bands > 0) work(0);
  for (unsigned b = 1 + unsigned(threads.size()); b < bands; ++b) work(b);
  for (auto& t : threads) t.join();
}

void to_rgba_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, PixelLayout layout) {
  const bool swap = layout == PixelLayout::Bgra || layout == PixelLayout::Bgrx;
  const bool opaque = layout == PixelLayout::Bgrx || layout == PixelLayout::Rgbx;
  if constexpr (std::endian::native != std::endian::little) {
    for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
      std::uint8_t r = swap ? src[2] : src[0], b = swap ? src[0] : src[2];
      dst[0] = r;
      dst[1] = src[1];
      dst[2] = b;
      dst[3] = opaque ? 0xFF : src[3];
    }
    return;
  }
  // Pixels as little-endian words: byte 0 in the low bits.
  const std::uint32_t alpha = opaque ? 0xFF000000u : 0;
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint32_t p;
    std::memcpy(&p, src + std::size_t(x) * 4, 4);
    if (swap) p = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
    p |= alpha;
    std::memcpy(dst + std::size_t(x) * 4, &p, 4);
  }
}

Result<std::vector<std::uint8_t>> encode_png(const PixelRows& pixels) {
  std::unique_ptr<Scratch> png;
  auto size = encode_into(pixels, png);
  if (!size) return size.error();
  return std::vector<std::uint8_t>(png->data(), png->data() + *size);
}

Result<std::vector<std::uint8_t>> encode_png(const std::uint8_t* rgba, std::uint32_t width,
                                                       std::uint32_t height) {
  return encode_png(PixelRows{rgba, width, height, std::size_t(width) * 4, PixelLayout::Rgba});
}

Result<std::string> encode_png_base64(const PixelRows& pixels) {
  std::unique_ptr<Scratch> png;
  auto size = encode_into(pixels, png);
  if (!size) return size.error();
  return base64(png->data(), *size);
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  std::string out;
  if (size == 0) return out;
  // EVP_EncodeBlock takes an int length: encode in pieces of a multiple of 3 bytes.
  constexpr std::size_t PIECE = 3 * (1u << 24);
  out.resize(4 * ((size + 2) / 3));
  std::size_t written = 0;
  for (std::size_t off = 0; off < size; off += PIECE) {
    std::size_t n = std::min(PIECE, size - off);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), data + off,
                            static_cast<int>(n));
    written += static_cast<std::size_t>(w);
  }
  out.resize(written);
  return out;
}

}  // namespace mc::screen
