// BMP decoding, by hand: palette pictures, 16, 24 and 32 bits, colour masks, either row order.

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "images/codecs.hpp"

namespace pm::codec {

namespace {

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
// The top byte is widened to unsigned first: as an int, a value of 128 or more shifted by 24 would
// not fit.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }

struct Mask {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  bool set(std::uint32_t m) {
    mask = m;
    if (m == 0) return true;
    shift = std::countr_zero(m);
    std::uint32_t bits = m >> shift;
    // A solid run of ones plus one shares no bit with itself: 0x7c00 shifts down to 31, and 31 &
    // 32 is 0. A mask of 5 gives 5 & 6 = 4 and is refused.
    if ((bits & (bits + 1)) != 0) return false;  // not contiguous
    max = bits;
    return true;
  }
  std::uint8_t get(std::uint32_t v) const {
    if (mask == 0) return 0;
    // Scales the field to 0..255, rounding down: under mask 0x7c00, 0x4000 gives 16, and 16 * 255
    // / 31 is 131. The product is 64-bit because a wide mask would overflow 32 bits. An absent
    // mask returned earlier, so max is not zero here.
    return static_cast<std::uint8_t>(std::uint64_t((v & mask) >> shift) * 255u / max);
  }
};

}  // namespace

Result<Image> decode_bmp(std::string_view bytes) {
  auto fail = [](const std::string& why) { return Err("Format error decoding Bmp: " + why); };
  const auto* d = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  // 26 bytes are the 14-byte file header plus the 12-byte core header, enough for the reads up to
  // the core bit depth.
  if (n < 26 || d[0] != 'B' || d[1] != 'M') return fail("not a BMP file");
  std::uint32_t offset = le32(d + 10);
  std::uint32_t header = le32(d + 14);
  std::int64_t w = 0, h = 0;
  std::uint32_t bpp = 0, compression = 0, colours = 0;
  bool core = header == 12;
  if (core) {
    w = le16(d + 18);
    h = le16(d + 20);
    bpp = le16(d + 24);
  } else {
    if (header < 40 || n < 14 + std::size_t(40)) return fail("unsupported header");
    w = static_cast<std::int32_t>(le32(d + 18));
    h = static_cast<std::int32_t>(le32(d + 22));
    bpp = le16(d + 28);
    compression = le32(d + 30);
    colours = le32(d + 46);
  }
  bool top_down = h < 0;
  // Held in 64 bits, so even the lowest 32-bit height can be negated; the result, 2147483648, then
  // fails the range check.
  if (h < 0) h = -h;
  if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff) return fail("invalid dimensions");
  if (compression != 0 && compression != 3 && compression != 6)
    return fail("unsupported compression " + std::to_string(compression));
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return fail("unsupported bit depth " + std::to_string(bpp));

  Mask r, g, b, a;
  bool masks = false;
  if (bpp == 16 || bpp == 32) {
    if (compression == 3 || compression == 6) {
      // The masks start at byte 54 whether they follow a 40-byte header or are fields of a longer
      // one.
      std::size_t at = 14 + 40;
      std::size_t count = compression == 6 || header >= 56 ? 4 : 3;
      if (n < at + 4 * count) return fail("truncated colour masks");
      if (!r.set(le32(d + at)) || !g.set(le32(d + at + 4)) || !b.set(le32(d + at + 8)) ||
          (count == 4 && !a.set(le32(d + at + 12))))
        return fail("invalid colour masks");
      masks = true;
    } else if (bpp == 16) {
      r.set(0x7c00), g.set(0x03e0), b.set(0x001f);
      masks = true;
    }
  } else if (compression != 0) {
    return fail("bit fields need 16 or 32 bits per pixel");
  }

  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp <= 8) {
    std::size_t entry = core ? 3 : 4;
    // A colour count of zero means the full palette for the depth, such as 16 entries at 4 bits.
    std::size_t count = colours ? colours : (1u << bpp);
    if (count > 256) return fail("invalid palette size");
    std::size_t at = 14 + std::size_t(header);
    if (at + count * entry > n) return fail("truncated palette");
    for (std::size_t i = 0; i < count; ++i)
      palette.push_back({d[at + i * entry + 2], d[at + i * entry + 1], d[at + i * entry]});
    if (palette.empty()) return fail("empty palette");
  }

  Image img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  // Alpha is kept only when the file gives it a mask; plain 32-bit pixels drop their fourth byte.
  img.channels = a.mask ? 4 : 3;
  if (!within_limit(img.width, img.height, img.channels)) return fail(kTooLarge);
  // Rows are padded to four bytes: 10 pixels at 24 bits take 30 bytes, and (240 + 31) / 32 * 4
  // gives 32.
  std::uint64_t stride = ((std::uint64_t(w) * bpp + 31) / 32) * 4;
  // Dividing the bytes left by the stride avoids a product that could overflow. Passing this keeps
  // every row read below inside the input.
  if (offset > n || (n - offset) / stride < std::uint64_t(h)) return fail("truncated pixel data");
  if (!allocate(img)) return fail("out of memory");
  const std::size_t ch = img.channels;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    // Output is top row first, so a bottom-up file of 3 rows supplies its row 2 for y = 0.
    const std::uint8_t* src = d + offset + (top_down ? y : img.height - 1 - y) * stride;
    std::uint8_t* dst = img.pixels.data() + std::size_t(y) * img.row_bytes();
    for (std::uint32_t x = 0; x < img.width; ++x, dst += ch) {
      if (bpp <= 8) {
        std::uint32_t bit = x * bpp;
        // Leftmost pixels sit in the high bits: at 4 bits, x = 2 starts at bit 8 and shifts byte 1
        // by 4, while x = 3 shifts it by 0.
        std::uint32_t idx = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // A palette may be shorter than the depth allows, so an index past its end takes the first
        // colour.
        if (idx >= palette.size()) idx = 0;
        std::memcpy(dst, palette[idx].data(), 3);
      } else if (bpp == 24) {
        dst[0] = src[3 * x + 2], dst[1] = src[3 * x + 1], dst[2] = src[3 * x];
      } else if (masks) {
        std::uint32_t v = bpp == 16 ? le16(src + 2 * x) : le32(src + 4 * x);
        dst[0] = r.get(v), dst[1] = g.get(v), dst[2] = b.get(v);
        if (ch == 4) dst[3] = a.get(v);
      } else {  // 32 bits without masks: BGRX
        dst[0] = src[4 * x + 2], dst[1] = src[4 * x + 1], dst[2] = src[4 * x];
      }
    }
  }
  return img;
}

}  // namespace pm::codec
