// PNG encoding into memory, and the data URL the page shows. The default level goes through
// libpng; the highest level filters and deflates large pictures on several threads (below).

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "images/images.hpp"
#include "images/parallel.hpp"
#include "platform/atomic.hpp"

namespace pm {

namespace {

void png_quiet(png_structp, png_const_charp) {}

struct PngSink {
  std::string* out;
  char message[200] = "";
};

void png_write_sink(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool full = false;
  try {
    sink->out->append(reinterpret_cast<const char*>(data), n);
  } catch (...) {
    full = true;
  }
  if (full) png_error(png, "out of memory");
}

void png_flush_sink(png_structp) {}

void png_encode_fail(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", msg ? msg : "PNG error");
  png_longjmp(png, 1);
}

bool png_encode(const Image& img, PngSink& sink, bool best) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_encode_fail, png_quiet);
  if (!png) {
    std::snprintf(sink.message, sizeof sink.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (!sink.message[0]) std::snprintf(sink.message, sizeof sink.message, "out of memory");
    return false;
  }
  static constexpr int kTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA};
  if (img.channels < 1 || img.channels > 4 || img.width == 0 || img.height == 0)
    png_error(png, "invalid picture for encoding");
  png_set_write_fn(png, &sink, png_write_sink, png_flush_sink);
  if (best) {
    png_set_compression_level(png, 9);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  }
  png_set_IHDR(png, info, img.width, img.height, img.depth, kTypes[img.channels], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (img.depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  for (std::uint32_t y = 0; y < img.height; ++y)
    png_write_row(png, const_cast<png_bytep>(img.pixels.data() + std::size_t(y) * img.row_bytes()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The highest level on a large picture. zlib at level 9 costs about a second for a 1400 × 700
// screen shot on one core, so the work is split the way pigz splits it, and the file is the
// same kind of PNG: each row gets the filter libpng's adaptive choice would give it (the least
// sum of absolute values, the earliest on a tie), then the filtered rows are cut into chunks
// of 128 KiB, each deflated raw at level 9 with the previous chunk's last 32 KiB as its
// dictionary and ended by a sync flush (the last one finishes the stream), and the pieces are
// joined into one zlib stream under the combined Adler-32.

constexpr std::size_t kChunk = 128 * 1024;
constexpr std::size_t kWindow = 32 * 1024;
constexpr std::size_t kIdatMax = 1 << 20;

int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Filters one row of `n` bytes (`prev` is the row above, zeros for the first) into out[0] (the
// filter type) and out[1..n].
void filter_row(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp, std::uint8_t* out,
                std::uint8_t* scratch) {
  auto cost = [n](const std::uint8_t* f) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += std::uint64_t(std::abs(int(std::int8_t(f[i]))));
    return sum;
  };
  std::uint8_t* best = out + 1;
  std::memcpy(best, row, n);
  std::uint8_t best_type = 0;
  std::uint64_t best_cost = cost(best);
  for (std::uint8_t type = 1; type <= 4; ++type) {
    for (std::size_t i = 0; i < n; ++i) {
      int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      int pred = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : paeth(a, b, c);
      scratch[i] = std::uint8_t(row[i] - pred);
    }
    std::uint64_t c = cost(scratch);
    if (c < best_cost) best_cost = c, best_type = type, std::memcpy(best, scratch, n);
  }
  out[0] = best_type;
}

void put32(std::string& out, std::uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

void put_chunk(std::string& out, const char* type, const std::uint8_t* data, std::size_t n) {
  put32(out, std::uint32_t(n));
  std::size_t at = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data), n);
  put32(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(out.data() + at), uInt(n + 4))));
}

struct Piece {
  std::string deflated;
  uLong adler = 1;
  bool failed = false;
};

void deflate_piece(const std::vector<std::uint8_t>& data, std::size_t index, std::size_t count, Piece& piece) {
  std::size_t begin = index * kChunk, end = std::min(data.size(), begin + kChunk);
  bool last = index + 1 == count;
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    piece.failed = true;
    return;
  }
  if (begin > 0) {
    std::size_t from = begin > kWindow ? begin - kWindow : 0;
    deflateSetDictionary(&z, data.data() + from, uInt(begin - from));
  }
  try {
    // The bound, plus room for the sync flush's empty stored block.
    piece.deflated.resize(deflateBound(&z, uLong(end - begin)) + 16);
  } catch (...) {
    deflateEnd(&z);
    piece.failed = true;
    return;
  }
  z.next_in = const_cast<Bytef*>(data.data() + begin);
  z.avail_in = uInt(end - begin);
  z.next_out = reinterpret_cast<Bytef*>(piece.deflated.data());
  z.avail_out = uInt(piece.deflated.size());
  int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  piece.failed = last ? rc != Z_STREAM_END : (rc != Z_OK || z.avail_in != 0 || z.avail_out == 0);
  piece.deflated.resize(piece.deflated.size() - z.avail_out);
  deflateEnd(&z);
  piece.adler = adler32(1, data.data() + begin, uInt(end - begin));
}

Result<std::string> encode_png_parallel(const Image& img) {
  const std::size_t n = img.row_bytes(), bpp = img.bytes_per_pixel(), stride = n + 1;
  const bool swap = img.depth == 16 && std::endian::native == std::endian::little;
  std::vector<std::uint8_t> filtered;
  try {
    filtered.resize(stride * img.height);
  } catch (...) {
    return Err("out of memory");
  }
  // Rows in bands of 64, each band on one thread; a band reads the row above it as it is.
  constexpr std::uint32_t kBand = 64;
  const std::size_t bands = (img.height + kBand - 1) / kBand;
  std::atomic<bool> short_of_memory{false};
  codec::parallel_jobs(bands, codec::picture_threads(), [&](std::size_t band) {
    std::vector<std::uint8_t> scratch, rows;
    try {
      scratch.resize(n);
      rows.resize(swap ? 3 * n : n);
    } catch (...) {
      short_of_memory = true;
      return;
    }
    std::uint8_t* zero = rows.data();
    std::uint8_t *above = rows.data() + (swap ? n : 0), *here = rows.data() + (swap ? 2 * n : 0);
    auto raw = [&](std::uint32_t y, std::uint8_t* buf) -> const std::uint8_t* {
      const std::uint8_t* p = img.pixels.data() + std::size_t(y) * n;
      if (!swap) return p;
      for (std::size_t i = 0; i + 1 < n; i += 2) buf[i] = p[i + 1], buf[i + 1] = p[i];
      return buf;
    };
    std::uint32_t y0 = std::uint32_t(band * kBand), y1 = std::min<std::uint32_t>(img.height, y0 + kBand);
    const std::uint8_t* prev = y0 > 0 ? raw(y0 - 1, above) : zero;
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = raw(y, here);
      filter_row(row, prev, n, bpp, filtered.data() + std::size_t(y) * stride, scratch.data());
      if (swap) std::swap(above, here);
      prev = swap ? above : row;
    }
  });
  if (short_of_memory) return Err("out of memory");

  const std::size_t count = (filtered.size() + kChunk - 1) / kChunk;
  std::vector<Piece> pieces(count);
  codec::parallel_jobs(count, codec::picture_threads(),
                       [&](std::size_t i) { deflate_piece(filtered, i, count, pieces[i]); });

  std::string zdata = "\x78\xda";  // deflate, 32 KiB window, highest level
  uLong adler = 1;
  std::size_t total = 2 + 4;
  for (auto& p : pieces) {
    if (p.failed) return Err("out of memory");
    total += p.deflated.size();
  }
  std::string out;
  try {
    zdata.reserve(total);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t len = std::min(kChunk, filtered.size() - i * kChunk);
      zdata += pieces[i].deflated;
      adler = adler32_combine(adler, pieces[i].adler, z_off_t(len));
      std::string().swap(pieces[i].deflated);
    }
    put32(zdata, std::uint32_t(adler));
    out.reserve(zdata.size() + zdata.size() / kIdatMax * 12 + 64);
    out.append("\x89PNG\r\n\x1a\n", 8);
    static constexpr std::uint8_t kTypes[] = {0, 0, 4, 2, 6};
    std::uint8_t ihdr[13] = {std::uint8_t(img.width >> 24),
                             std::uint8_t(img.width >> 16),
                             std::uint8_t(img.width >> 8),
                             std::uint8_t(img.width),
                             std::uint8_t(img.height >> 24),
                             std::uint8_t(img.height >> 16),
                             std::uint8_t(img.height >> 8),
                             std::uint8_t(img.height),
                             img.depth,
                             kTypes[img.channels],
                             0,
                             0,
                             0};
    put_chunk(out, "IHDR", ihdr, sizeof ihdr);
    auto* z = reinterpret_cast<const std::uint8_t*>(zdata.data());
    for (std::size_t at = 0; at < zdata.size(); at += kIdatMax)
      put_chunk(out, "IDAT", z + at, std::min(kIdatMax, zdata.size() - at));
    put_chunk(out, "IEND", nullptr, 0);
  } catch (...) {
    return Err("out of memory");
  }
  return out;
}

}  // namespace

Result<std::string> encode_png(const Image& img) {
  std::string out;
  PngSink sink{&out};
  if (!png_encode(img, sink, false)) return Err(sink.message);
  return out;
}

Result<std::string> encode_png_best(const Image& img) {
  // Pictures of a few chunks gain nothing from threads: libpng writes them.
  bool valid = img.channels >= 1 && img.channels <= 4 && (img.depth == 8 || img.depth == 16) && img.width > 0 &&
               img.height > 0 && img.pixels.size() >= img.row_bytes() * img.height;
  if (valid && (img.row_bytes() + 1) * img.height > 4 * kChunk) return encode_png_parallel(img);
  std::string out;
  PngSink sink{&out};
  if (!png_encode(img, sink, true)) return Err(sink.message);
  return out;
}

std::string png_data_url(std::string_view png_bytes) { return "data:image/png;base64," + base64_encode(png_bytes); }

}  // namespace pm
