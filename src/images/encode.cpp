// PNG encoding (libpng) into memory, and the data URL the page shows.

#include <png.h>

#include <bit>
#include <cstdio>

#include "images/images.hpp"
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

}  // namespace

Result<std::string> encode_png(const Image& img) {
  std::string out;
  PngSink sink{&out};
  if (!png_encode(img, sink, false)) return Err(sink.message);
  return out;
}

Result<std::string> encode_png_best(const Image& img) {
  std::string out;
  PngSink sink{&out};
  if (!png_encode(img, sink, true)) return Err(sink.message);
  return out;
}

std::string png_data_url(std::string_view png_bytes) { return "data:image/png;base64," + base64_encode(png_bytes); }

}  // namespace pm
