/*
 * Runs the picture decoders, the scaling and cropping functions and both PNG encoders on small
 * pictures built in memory, so no sample files are needed. Most tests encode a known picture,
 * decode it again and compare sizes, channels or pixels. Others patch header bytes or flip bits in
 * a valid file, and expect either an error or a consistent picture. The last test measures the
 * real memory use of a WebP decode in a forked child and compares it with the counts behind the
 * 512 MiB limit.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>

#include "images/codecs.hpp"
#include "pictures.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// One encoded picture, the format to decode it as, and a name that tells failure messages apart.
struct Encoded {
  PictureFormat format;
  const char* name;
  std::string bytes;
};

// Encodes the same pixels five times, so a test can loop over the formats and compare against one
// source picture.
std::vector<Encoded> every_format(const Image& rgb) {
  return {{PictureFormat::Png, "png", png_bytes(rgb)},
          {PictureFormat::Jpeg, "jpeg", jpeg_bytes(rgb)},
          {PictureFormat::Gif, "gif", gif_bytes(rgb)},
          {PictureFormat::Webp, "webp", webp_bytes(rgb)},
          {PictureFormat::Bmp, "bmp", bmp_bytes(rgb)}};
}

// Overwrites four bytes in place, highest byte first as PNG stores numbers: 100000 becomes 00 01
// 86 a0. The string must already reach at + 4.
void put32be(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

}  // namespace

// The odd width matters: a row of 37 RGB pixels is 111 bytes, which BMP pads to 112, so a decoder
// that forgot the padding would skew the rows.
TEST(Pictures, EveryFormatDecodesToItsSize) {
  auto img = gradient(37, 21);
  for (const auto& e : every_format(img)) {
    auto r = decode_picture(e.bytes, e.format);
    ASSERT_TRUE(r.ok()) << e.name << ": " << r.error();
    EXPECT_EQ(r->width, 37u) << e.name;
    EXPECT_EQ(r->height, 21u) << e.name;
  }
  // Lossless formats give the pixels back exactly.
  EXPECT_EQ(decode_picture(png_bytes(img), PictureFormat::Png)->pixels, img.pixels);
  EXPECT_EQ(decode_picture(webp_bytes(img), PictureFormat::Webp)->pixels, img.pixels);
  EXPECT_EQ(decode_picture(bmp_bytes(img), PictureFormat::Bmp)->pixels, img.pixels);
}

// The two frames are told apart by their values, 40 and 200. Checking near the start and near the
// end shows that the whole canvas comes from the first frame.
TEST(Pictures, AnimationsGiveTheirFirstFrame) {
  for (auto [format, bytes] :
       {std::pair{PictureFormat::Gif, animated_gif(40, 200)}, {PictureFormat::Webp, animated_webp(40, 200)}}) {
    auto r = decode_picture(bytes, format);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->width, 8u);
    EXPECT_EQ(r->channels, 4);
    EXPECT_EQ(r->pixels[0], 40);
    // With four channels the last byte is alpha, so size - 2 is the blue of the last pixel.
    EXPECT_EQ(r->pixels[r->pixels.size() - 2], 40);
  }
}

// One to four channels are grey, grey with alpha, RGB and RGBA. Each must survive decoding,
// fitting and encoding again without being widened to RGBA.
TEST(Pictures, PngKeepsItsColourTypeAndDepth) {
  for (std::uint8_t ch : {1, 2, 3, 4}) {
    auto img = gradient(5, 4, ch);
    auto r = decode_picture(png_bytes(img), PictureFormat::Png);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->channels, ch);
    auto out = decode_picture(*encode_png(fit_picture(*r, 64)), PictureFormat::Png);
    EXPECT_EQ(out->channels, ch);
  }
  Image deep = gradient(4, 4, 3);
  deep.depth = 16;
  // The depth has to be set first, because row_bytes depends on it: 4 pixels × 3 channels × 2
  // bytes × 4 rows = 96 bytes. The gradient's 48 bytes stay and only the added ones become 0x12.
  deep.pixels.resize(deep.row_bytes() * 4, 0x12);
  auto r = decode_picture(png_bytes(deep), PictureFormat::Png);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->depth, 16);
  EXPECT_EQ(r->pixels, deep.pixels);
  EXPECT_EQ(fit_picture(*r, 64).depth, 16);
}

// Kept files: large pictures are deflated in parallel pieces joined into one zlib stream. Each
// must decode to its pixels, and its IDAT data must inflate as one stream (Adler-32 checked) to
// exactly the filtered rows.
TEST(Pictures, BestPngGivesThePixelsBack) {
  // Mixes runs that hardly compress with runs that compress well: of every three stretches of 97
  // bytes one is random and two hold the row number, cut to a byte. The fixed seed gives the same
  // picture on each run.
  auto noisy = [](std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t depth) {
    Image img{w, h, channels, depth, {}};
    img.pixels.resize(img.row_bytes() * h);
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < img.pixels.size(); ++i)
      img.pixels[i] = std::uint8_t(i / 97 % 3 == 0 ? rng() : i / img.row_bytes());
    return img;
  };
  struct Case {
    const char* what;
    Image img;
  } cases[] = {
      {"small, through libpng", gradient(37, 21)}, {"a screen shot", noisy(1400, 700, 4, 8)},
      {"16-bit RGB", noisy(500, 400, 3, 16)},      {"grey", noisy(3000, 300, 1, 8)},
      {"one pixel wide", noisy(1, 600000, 1, 8)},
  };
  for (const auto& c : cases) {
    auto png = encode_png_best(c.img);
    ASSERT_TRUE(png.ok()) << c.what << ": " << png.error();
    auto back = decode_picture(*png, PictureFormat::Png);
    ASSERT_TRUE(back.ok()) << c.what << ": " << back.error();
    EXPECT_EQ(back->depth, c.img.depth) << c.what;
    EXPECT_EQ(back->channels, c.img.channels) << c.what;
    EXPECT_TRUE(back->pixels == c.img.pixels) << c.what;
    std::string idat;
    // Walks the PNG chunks after the 8-byte signature. Each has a 4-byte length, a 4-byte type,
    // the data and a 4-byte CRC, hence the step of 12 + len. The IDAT pieces are joined because
    // together they form one zlib stream.
    for (std::size_t at = 8; at + 8 <= png->size();) {
      std::uint32_t len = 0;
      for (int i = 0; i < 4; ++i) len = len << 8 | std::uint8_t((*png)[at + i]);
      if (png->compare(at + 4, 4, "IDAT") == 0) idat += png->substr(at + 8, len);
      at += 12 + len;
    }
    // Each row carries one filter byte before its pixels: 37×21 RGB gives (111 + 1) × 21 = 2352
    // bytes. The spare byte at the end lets a stream that is one byte too long show up in the
    // size.
    std::vector<Bytef> rows((c.img.row_bytes() + 1) * c.img.height + 1);
    // Goes in as the room available and comes back as the number of bytes written.
    uLongf size = rows.size();
    EXPECT_EQ(uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK) << c.what;
    EXPECT_EQ(size, rows.size() - 1) << c.what;
  }
}

// The error has to name the decoder that was asked for. Empty input and a GIF that ends after its
// signature must fail too, rather than give an empty picture.
TEST(Pictures, TheWrongDecoderFails) {
  auto png = png_bytes(gradient(8, 8));
  auto r = decode_picture(png, PictureFormat::Jpeg);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Jpeg"), std::string::npos) << r.error();
  EXPECT_FALSE(decode_picture("", PictureFormat::Png).ok());
  EXPECT_FALSE(decode_picture("GIF89a", PictureFormat::Gif).ok());
}

// The longer side becomes n, also when that enlarges the picture, and the other side is rounded:
// 3×2 in 100 gives 2 × 100 / 3 = 66.7, so 67. A side never drops to 0: 10000×1 in 64 would give
// 0.0064 and stays at 1.
TEST(Pictures, FitInsideTheBox) {
  struct Case {
    std::uint32_t w, h, n, ow, oh;
  } cases[] = {
      {1000, 500, 300, 300, 150}, {50, 20, 300, 300, 120}, {3, 2, 100, 100, 67},  {512, 512, 96, 96, 96},
      {200, 100, 96, 96, 48},     {16, 16, 96, 96, 96},    {10000, 1, 64, 64, 1}, {1, 3, 64, 21, 64},
  };
  for (const auto& c : cases) {
    auto [w, h] = fit_inside(c.w, c.h, c.n);
    EXPECT_EQ(w, c.ow) << c.w << "x" << c.h << " in " << c.n;
    EXPECT_EQ(h, c.oh) << c.w << "x" << c.h << " in " << c.n;
  }
}

TEST(Pictures, AreaAverageIsTheMeanOfTheCoveredPixels) {
  Image img;
  img.width = 4;
  img.height = 2;
  img.channels = 1;
  img.pixels = {0, 10, 20, 30, 40, 50, 60, 71};
  auto half = resize_area(img, 2, 1);
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{25, 45}));  // (0+10+40+50)/4, (20+30+60+71)/4 = 45.25
  auto one = resize_area(img, 1, 1);
  EXPECT_EQ(one.pixels[0], 35);  // 281 / 8 = 35.1
  // 4 → 3: each output pixel covers 4/3 of a source pixel, shared pixels by their fraction.
  Image row;
  row.width = 4, row.height = 1, row.channels = 1;
  row.pixels = {0, 30, 60, 90};
  // The first output pixel covers all of 0 and a third of 30: (0 + 10) / (4/3) = 7.5. Halves round
  // up, so 7.5 gives 8 and 82.5 gives 83.
  EXPECT_EQ(resize_area(row, 3, 1).pixels, (std::vector<std::uint8_t>{8, 45, 83}));  // 7.5, 45, 82.5
  // Enlarging repeats the covering pixel.
  EXPECT_EQ(resize_area(row, 8, 1).pixels, (std::vector<std::uint8_t>{0, 0, 30, 30, 60, 60, 90, 90}));
}

TEST(Pictures, CentredSquare) {
  auto img = gradient(201, 100);
  auto sq = crop_centre_square(img);
  EXPECT_EQ(sq.width, 100u);
  EXPECT_EQ(sq.height, 100u);
  // Left edge at x = 50: the first pixel of the square is the source's (50, 0).
  EXPECT_EQ(sq.pixels[0], img.pixels[50 * 3]);
  auto tall = crop_centre_square(gradient(10, 15));
  // The spare rows are 15 - 10 = 5, and half of that rounds down to 2, so the square starts at row
  // 2 of 10 × 3 bytes each.
  EXPECT_EQ(tall.pixels[0], gradient(10, 15).pixels[2 * 10 * 3]);
}

TEST(Pictures, HugeDimensionsAreRefusedBeforeAllocating) {
  // A valid 1×1 PNG whose header then claims 100000×100000 (with its CRC mended).
  std::string png = png_bytes(gradient(1, 1));
  // Width and height sit at 16 and 20, after the signature and the chunk's length and type. The
  // CRC at 29 covers the type and the 13 header bytes, 17 from offset 12; left stale, it could get
  // the file refused for the wrong reason.
  put32be(png, 16, 100000);
  put32be(png, 20, 100000);
  put32be(png, 29, crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));
  // A JPEG whose frame header claims 60000×60000.
  std::string jpg = jpeg_bytes(gradient(8, 8));
  // Finds the baseline frame header. After the marker come two length bytes and one of precision,
  // so height is at +5 and width at +7, high byte first: 0xea60 is 60000.
  auto sof = jpg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  jpg[sof + 5] = jpg[sof + 7] = static_cast<char>(0xea);
  jpg[sof + 6] = jpg[sof + 8] = static_cast<char>(0x60);
  // A GIF whose logical screen is 65535×65535.
  std::string gif = gif_bytes(gradient(2, 2));
  gif[6] = gif[7] = gif[8] = gif[9] = static_cast<char>(0xff);
  // A lossless WebP header claiming 16384×16384 with alpha.
  std::string webp = std::string("RIFF") + std::string("\x1a\0\0\0", 4) + "WEBPVP8L" + std::string("\x0d\0\0\0", 4);
  // Width - 1 takes the low 14 bits, height - 1 the next 14, and bit 28 says alpha is used. At
  // four bytes per pixel this size needs 1 GiB.
  std::uint32_t bits = 16383 | (16383u << 14) | (1u << 28);
  webp += '\x2f';
  for (int i = 0; i < 4; ++i) webp += static_cast<char>((bits >> (8 * i)) & 0xff);
  webp += std::string(8, '\0');
  // A BMP claiming 40000×40000.
  std::string bmp = bmp_bytes(gradient(2, 2));
  // BMP stores width at 18 and height at 22, low byte first: 40000 is 0x9c40. The upper two bytes
  // of each are already zero from the 2×2 picture.
  bmp[18] = bmp[22] = static_cast<char>(0x40);
  bmp[19] = bmp[23] = static_cast<char>(0x9c);
  for (auto [format, bytes] : {std::pair{PictureFormat::Png, png},
                               {PictureFormat::Jpeg, jpg},
                               {PictureFormat::Gif, gif},
                               {PictureFormat::Webp, webp},
                               {PictureFormat::Bmp, bmp}}) {
    auto r = decode_picture(bytes, format);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("512 MiB"), std::string::npos) << r.error();
  }
}

// Truncations and bit flips of every format: each must decode or fail, never crash or hang.
TEST(Pictures, DamagedFilesNeverCrashTheDecoders) {
  auto img = gradient(23, 17);
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(1234);
  auto inputs = every_format(img);
  inputs.push_back({PictureFormat::Gif, "animated gif", animated_gif(1, 2)});
  inputs.push_back({PictureFormat::Webp, "animated webp", animated_webp(1, 2)});
  for (const auto& e : inputs) {
    int failures = 0;
    // Tries each length below 64, then takes growing steps (11 bytes at length 640), so headers
    // are cut everywhere while long files stay quick.
    for (std::size_t len = 0; len < e.bytes.size(); len += 1 + len / 64)
      failures += !decode_picture(std::string_view(e.bytes).substr(0, len), e.format).ok();
    EXPECT_GT(failures, 0) << e.name;
    for (int round = 0; round < 400; ++round) {
      std::string bad = e.bytes;
      int flips = 1 + round % 8;
      for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= static_cast<char>(1u << (rng() % 8));
      // Odd rounds also pass the optional third argument, so both ways of calling the decoder meet
      // the damaged data.
      auto r = decode_picture(bad, e.format, round % 2 ? std::optional<std::uint32_t>(64) : std::nullopt);
      if (r.ok()) {
        // Scaling and encoding trust these dimensions, so a buffer of another size would make them
        // read outside it.
        EXPECT_EQ(r->pixels.size(), r->row_bytes() * r->height) << e.name;
        EXPECT_TRUE(encode_png(fit_picture(*r, 64)).ok());
      }
    }
  }
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces sanitizers by macros, Clang through __has_feature. That one is asked in a nested
// #if, since a compiler without it could not parse the call.
constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif
#else
constexpr bool kShadowMemory = false;
#endif

// Reads one number from a line such as "VmHWM:  1234 kB": stoull skips the blanks and stops before
// the unit. The field name must include its colon. Answers 0 when there is no such line.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  return 0;
}

// The memory a decode really touches at its peak, in bytes: the rise of the resident high-water
// mark of a child process that does nothing else (large blocks are fresh mappings there).
std::uint64_t decode_peak(const std::string& bytes) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts at the current set
    std::uint64_t before = status_kib("VmHWM:");
    auto img = decode_picture(bytes, PictureFormat::Webp);
    // A failed decode reports 0, which then misses the caller's lower bound instead of passing as
    // a very frugal one.
    std::uint64_t rise = img.ok() ? (status_kib("VmHWM:") - before) * 1024 : 0;
    (void)!::write(fds[1], &rise, sizeof rise);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uint64_t rise = 0;
  if (::read(fds[0], &rise, sizeof rise) != sizeof rise) rise = 0;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return rise;
}

// Writes three bytes, lowest first, as WebP stores canvas sizes: 6999 becomes 57 1b 00.
void put24le(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 3; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// The WebP limit counts what a decode really holds at its peak: for an animation the decoder's
// two canvases and the copy of the frame; for a lossy picture with alpha the alpha plane too.
TEST(Pictures, WebpPeakMemoryIsWhatTheLimitCounts) {
  if (kShadowMemory) GTEST_SKIP() << "resident memory includes the sanitizer's shadow";
  // 4096 × 4096 is 16,777,216 pixels, or 64 MiB at four bytes each. That is large enough for the 8
  // MiB of slack not to hide another whole plane of four bytes per pixel.
  constexpr std::uint64_t kSide = 4096, kPixels = kSide * kSide, kSlack = 8u << 20;
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t counted;
  } cases[] = {{"animation", animated_webp_canvas(kSide, kSide), codec::kWebpAnimationBytesPerPixel},
               {"lossy with alpha", lossy_alpha_webp(kSide, kSide), codec::kWebpLossyAlphaBytesPerPixel}};
  for (const auto& c : cases) {
    std::uint64_t peak = decode_peak(c.bytes);
    EXPECT_GE(peak, 4 * kPixels) << c.name;  // at least the output itself: the measure works
    EXPECT_LE(peak, c.counted * kPixels + kSlack) << c.name << ": " << double(peak) / kPixels << " bytes per pixel";
  }

  // Canvases that counts of 8 and 4 bytes per pixel would let through are refused before decoding.
  std::string anim = animated_webp(1, 2);
  ASSERT_EQ(anim.substr(12, 4), "VP8X");
  // The canvas width and height are stored less one, at 24 and 27. 7000 × 7000 × 8 is 392,000,000
  // bytes, below the limit of 536,870,912, so only a higher count per pixel refuses it.
  put24le(anim, 24, 7000 - 1);
  put24le(anim, 27, 7000 - 1);
  std::string lossy = lossy_alpha_webp(16, 16);
  ASSERT_EQ(lossy.substr(12, 4), "VP8X");
  // Likewise 11000 × 11000 × 4 is 484,000,000 bytes, still below the limit.
  put24le(lossy, 24, 11000 - 1);
  put24le(lossy, 27, 11000 - 1);
  auto vp8 = lossy.find("VP8 ");
  ASSERT_NE(vp8, std::string::npos);
  // The lossy frame repeats the size after its 8-byte chunk header, 3-byte tag and 3-byte start
  // code. It is changed along with the canvas so that the two agree.
  for (std::size_t at : {vp8 + 14, vp8 + 16}) {
    lossy[at] = static_cast<char>(11000 & 0xff);
    lossy[at + 1] = static_cast<char>(11000 >> 8);
  }
  for (const auto& bytes : {anim, lossy}) {
    auto r = decode_picture(bytes, PictureFormat::Webp);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("512 MiB"), std::string::npos) << r.error();
  }
}
