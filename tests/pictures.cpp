/*
 * Makes small pictures in memory and encodes them as PNG, JPEG, GIF, WebP and BMP bytes, still or
 * animated, for tests that need real input. `gradient` gives a predictable image that the still
 * encoders take, while the animated and alpha makers paint their own pixels. The bytes are
 * gathered in library buffers or through a callback, copied into a string and the library's memory
 * released. `decode_data_url` goes the other way, from a PNG data URL back to pixels. The encoders
 * here expect valid sizes and channel counts from their callers.
 */
#include "pictures.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace pm::test {

// Colour samples are x * 7 + y * 13 + c * 50, cut to 8 bits: at (1, 1) channel 1 holds 70, and at
// (40, 0) channel 0 wraps from 280 to 24. A fourth channel is alpha and stays at 255, so the
// picture is opaque.
Image gradient(std::uint32_t w, std::uint32_t h, std::uint8_t channels) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.pixels.resize(img.row_bytes() * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint8_t c = 0; c < channels; ++c)
        img.pixels[(std::size_t(y) * w + x) * channels + c] =
            static_cast<std::uint8_t>(c == 3 ? 255 : (x * 7 + y * 13 + c * 50) & 0xff);
  return img;
}

// Throws when encoding fails, so that a test can't go on with empty bytes.
std::string png_bytes(const Image& img) {
  auto r = encode_png(img);
  if (!r.ok()) throw std::runtime_error(r.error());
  return *r;
}

// Takes one channel (grey) or three (RGB). The standard error manager ends the process on a fatal
// libjpeg error, so a wrong layout does not come back as a return value.
std::string jpeg_bytes(const Image& img, int quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error manager must be in place before the compressor is created, since creation may
  // already report through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // Starting from null and 0 makes libjpeg allocate the buffer and enlarge it as needed. `out` and
  // `size` are final only after jpeg_finish_compress, and the buffer is ours to free.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = img.channels;
  c.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the input colour space, so that has to be set first; the quality then
  // overrides the default tables.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // libjpeg takes a non-const row pointer but only reads from it here. It advances
    // `next_scanline` itself, which is what moves the loop on.
    JSAMPROW row = const_cast<JSAMPROW>(img.pixels.data() + std::size_t(c.next_scanline) * img.row_bytes());
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  free(out);
  return bytes;
}

namespace {
// `UserData` is the string given to EGifOpen. Returning `n` tells giflib that all bytes were
// written; a smaller number would count as a write error.
int gif_sink(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
  return n;
}
}  // namespace

// Writes a grey picture from the first channel alone: the palette maps index i to grey i, so a
// sample can serve as its own index.
std::string gif_bytes(const Image& img) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_sink, &err);
  std::vector<GifColorType> colours(256);
  for (int i = 0; i < 256; ++i) colours[i] = {GifByteType(i), GifByteType(i), GifByteType(i)};
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  // The version is written with the screen descriptor, so it must be chosen before that call.
  // Extension blocks belong to GIF89a.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, img.width, img.height, 8, 0, map);
  // A graphics control block with a transparent index, as animations carry.
  GraphicsControlBlock gcb{0, false, 10, 255};
  GifByteType ext[4];
  // Packs the block into its 4-byte form. It has to precede the image descriptor, because it
  // applies to the image that follows.
  EGifGCBToExtension(&gcb, ext);
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  EGifPutImageDesc(gif, 0, 0, img.width, img.height, false, nullptr);
  std::vector<GifPixelType> line(img.width);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    // Samples are limited to 254 because index 255 is the transparent one: a white 255 becomes 254
    // and stays visible.
    for (std::uint32_t x = 0; x < img.width; ++x)
      line[x] = std::min<int>(254, img.pixels[(std::size_t(y) * img.width + x) * img.channels]);
    EGifPutLine(gif, line.data(), img.width);
  }
  // Closing writes the trailer, so `out` is complete only after this. giflib keeps its own copy of
  // the palette, and `map` is freed separately.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// Lossless, so opaque pixels decode to exactly the values given. Anything but four channels is
// read as RGB and so must have three.
std::string webp_bytes(const Image& img) {
  std::uint8_t* out = nullptr;
  std::size_t size = img.channels == 4
                         ? WebPEncodeLosslessRGBA(img.pixels.data(), img.width, img.height, img.row_bytes(), &out)
                         : WebPEncodeLosslessRGB(img.pixels.data(), img.width, img.height, img.row_bytes(), &out);
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

std::string bmp_bytes(const Image& img) {
  // BMP rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and gets 16. The
  // padding stays zero from the string's fill.
  std::uint32_t stride = (img.width * 3 + 3) & ~3u;
  std::uint32_t size = 54 + stride * img.height;
  std::string b(size, '\0');
  // Stores a number with its lowest byte first, as BMP requires: 54 becomes 36 00 00 00 in
  // hexadecimal.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  b[0] = 'B', b[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, img.width);
  // A positive height means that the rows are stored from the bottom up, which the pixel loop
  // below follows.
  put32(22, img.height);
  // This field and the next are two bytes wide; their high bytes are already zero.
  b[26] = 1;
  b[28] = 24;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      // File row 0 takes the last picture row: with a height of 3, y = 0 reads row 2. The samples
      // are then written as blue, green, red, so the picture needs at least three channels.
      const std::uint8_t* p = img.pixels.data() + (std::size_t(img.height - 1 - y) * img.width + x) * img.channels;
      std::size_t at = 54 + std::size_t(y) * stride + x * 3;
      b[at] = static_cast<char>(p[2]), b[at + 1] = static_cast<char>(p[1]), b[at + 2] = static_cast<char>(p[0]);
    }
  return b;
}

// Two 8 by 8 frames of one grey each. The palette is the grey ramp, so `first` and `second` are
// both the index and the grey level.
std::string animated_gif(std::uint8_t first, std::uint8_t second) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_sink, &err);
  std::vector<GifColorType> colours(256);
  for (int i = 0; i < 256; ++i) colours[i] = {GifByteType(i), GifByteType(i), GifByteType(i)};
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, 8, 8, 8, 0, map);
  std::vector<GifPixelType> line(8);
  for (std::uint8_t v : {first, second}) {
    EGifPutImageDesc(gif, 0, 0, 8, 8, false, nullptr);
    std::fill(line.begin(), line.end(), v);
    for (int y = 0; y < 8; ++y) EGifPutLine(gif, line.data(), 8);
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// Two 8 by 8 lossless frames that start at 0 and 100 ms, each filled with one opaque grey.
std::string animated_webp(std::uint8_t first, std::uint8_t second) {
  WebPAnimEncoderOptions opt;
  WebPAnimEncoderOptionsInit(&opt);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(8, 8, &opt);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int ts = 0;
  for (std::uint8_t v : {first, second}) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    // Must be set before WebPPictureAlloc, which otherwise allocates YUV planes and leaves `argb`
    // without memory.
    pic.use_argb = 1;
    pic.width = pic.height = 8;
    WebPPictureAlloc(&pic);
    // Repeats the level in red, green and blue below a full alpha: 0x20 gives 0xff202020.
    for (int i = 0; i < 64; ++i) pic.argb[i] = 0xff000000u | (v << 16) | (v << 8) | v;
    WebPAnimEncoderAdd(enc, &pic, ts, &config);
    ts += 100;
    WebPPictureFree(&pic);
  }
  // A null frame ends the sequence, and its time of 200 ms gives the second frame its length of
  // 100 ms.
  WebPAnimEncoderAdd(enc, nullptr, ts, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  // The bytes are copied before WebPDataClear releases them.
  std::string bytes(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return bytes;
}

// Two frames on a canvas of the caller's size, which must have at least one pixel. Method 0 and
// quality 0 ask for the least effort, which matters on large canvases; being lossless, the
// encoding still keeps the colours. The first frame is half transparent and the second opaque.
std::string animated_webp_canvas(std::uint32_t w, std::uint32_t h) {
  WebPAnimEncoderOptions opt;
  WebPAnimEncoderOptionsInit(&opt);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(static_cast<int>(w), static_cast<int>(h), &opt);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  config.method = 0;
  config.quality = 0;
  int ts = 0;
  for (std::uint32_t v : {0x80204060u, 0xff604020u}) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.use_argb = 1;
    pic.width = static_cast<int>(w);
    pic.height = static_cast<int>(h);
    WebPPictureAlloc(&pic);
    std::fill(pic.argb, pic.argb + std::size_t(w) * h, v);
    // The XOR inverts the colour and leaves alpha alone: 0x80204060 becomes 0x80dfbf9f.
    pic.argb[0] = v ^ 0x00ffffffu;  // keeps the first frame from collapsing into a fill
    WebPAnimEncoderAdd(enc, &pic, ts, &config);
    ts += 100;
    WebPPictureFree(&pic);
  }
  WebPAnimEncoderAdd(enc, nullptr, ts, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  std::string bytes(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return bytes;
}

// WebPConfigInit leaves lossless off, so the colour is coded lossily and the alpha travels beside
// it.
std::string lossy_alpha_webp(std::uint32_t w, std::uint32_t h) {
  WebPConfig config;
  WebPConfigInit(&config);
  config.quality = 50;
  config.method = 0;
  WebPPicture pic;
  WebPPictureInit(&pic);
  pic.use_argb = 1;
  pic.width = static_cast<int>(w);
  pic.height = static_cast<int>(h);
  WebPPictureAlloc(&pic);
  // The colour is constant while alpha runs along the diagonals and wraps at 256: at (200, 100)
  // the sum 300 gives alpha 44, so the pixel is 0x2c336699.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) pic.argb[std::size_t(y) * w + x] = ((x + y) & 0xffu) << 24 | 0x336699u;
  WebPMemoryWriter out;
  WebPMemoryWriterInit(&out);
  // The writer and its target must be attached before WebPEncode, which delivers its output
  // through them. That memory does not belong to the picture, so it outlives WebPPictureFree until
  // it is cleared.
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &out;
  WebPEncode(&config, &pic);
  WebPPictureFree(&pic);
  std::string bytes(reinterpret_cast<const char*>(out.mem), out.size);
  WebPMemoryWriterClear(&out);
  return bytes;
}

// Accepts only the exact PNG prefix and throws on another one, quoting at most 40 characters, or
// when the decoded bytes are no readable PNG.
Image decode_data_url(const std::string& url) {
  static const std::string prefix = "data:image/png;base64,";
  if (url.rfind(prefix, 0) != 0) throw std::runtime_error("not a PNG data URL: " + url.substr(0, 40));
  std::string b64 = url.substr(prefix.size()), bytes;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  // Each character adds 6 bits, and a byte is taken from the top once 8 are there. With "TW" (19
  // and 22), `acc` is 1238 with 12 bits; shifted right by 4 it gives 77, the letter M, and 4 bits
  // wait for the next character. High bits that overflow `acc` have already been written out.
  unsigned acc = 0;
  int bits = 0;
  for (char c : b64) {
    int v = val(c);
    // Padding or any other character outside the alphabet ends the data, and the leftover bits,
    // fewer than 8, are dropped.
    if (v < 0) break;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  auto img = decode_picture(bytes, PictureFormat::Png);
  if (!img.ok()) throw std::runtime_error(img.error());
  return *img;
}

}  // namespace pm::test
