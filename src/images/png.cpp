// PNG decoding (libpng), every bit depth and colour type, interlaced or not.

#include <png.h>

#include <bit>
#include <cstdio>
#include <cstring>

#include "images/codecs.hpp"

namespace pm::codec {

namespace {

// A cursor over the caller's bytes, which it does not own; pos never passes size.
struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

// What one decode shares with libpng's callbacks: png_fail receives the whole job, png_read_source
// only its src. The message outlives the jump, so decode_png can report it.
struct PngJob {
  PngSource src;
  Image* out;
  char message[200] = "";
};

// An error handler must not return to libpng, so this one saves the text, cut to fit the buffer,
// and jumps to the setjmp in png_decode.
void png_fail(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg ? msg : "PNG error");
  png_longjmp(png, 1);
}

// Warnings are dropped and decoding goes on.
void png_quiet(png_structp, png_const_charp) {}

// The callback has no return value to report a short read, so too few bytes left is raised as an
// error before anything is copied.
void png_read_source(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->size - src->pos < n) png_error(png, "unexpected end of file");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

// No C++ object with a destructor lives in this frame: libpng leaves it by longjmp.
bool png_decode(PngJob& job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, png_fail, png_quiet);
  if (!png) {
    std::snprintf(job.message, sizeof job.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // From here on, each libpng error and each png_error call below lands in this branch, which
  // frees both structures. The message is still empty when the info structure could not be
  // created.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (!job.message[0]) std::snprintf(job.message, sizeof job.message, "out of memory");
    return false;
  }
  png_set_read_fn(png, &job.src, png_read_source);
  // Compressed text and profile chunks could otherwise inflate to any size.
  png_set_chunk_malloc_max(png, 16u * 1024 * 1024);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info);
  png_uint_32 h = png_get_image_height(png, info);
  int color = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  // These transformations turn palette entries into RGB, widen small grey samples to 8 bits and
  // make tRNS transparency an alpha channel.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // PNG stores 16-bit samples high byte first, while Image wants them native.
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  // Has to be asked for before png_read_update_info. The result is 7 passes for an interlaced file
  // and 1 otherwise.
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  Image& img = *job.out;
  img.width = w;
  img.height = h;
  // After the update, channels and depth describe the transformed rows: a 4-bit palette picture
  // with tRNS now reports 4 channels of 8 bits.
  img.channels = png_get_channels(png, info);
  img.depth = png_get_bit_depth(png, info) == 16 ? 16 : 8;
  if (img.channels < 1 || img.channels > 4) png_error(png, "unsupported PNG layout");
  if (!within_limit(w, h, img.bytes_per_pixel())) png_error(png, kTooLarge);
  // png_read_row writes as many bytes as libpng computes, so a row size differing from Image's
  // would misplace rows or overrun the buffer.
  if (png_get_rowbytes(png, info) != img.row_bytes()) png_error(png, "unsupported PNG layout");
  if (!allocate(img)) png_error(png, "out of memory");
  // Row by row (each pass for an interlaced file): no table of row pointers to allocate.
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < h; ++y)
      png_read_row(png, img.pixels.data() + std::size_t(y) * img.row_bytes(), nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

Result<Image> decode_png(std::string_view bytes) {
  Image img;
  PngJob job{{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, &img};
  // The length is tested first because png_sig_cmp reads eight bytes.
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    return Err("Format error decoding Png: not a PNG file");
  if (!png_decode(job)) return Err(std::string("Format error decoding Png: ") + job.message);
  return img;
}

}  // namespace pm::codec
