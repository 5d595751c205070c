// One picture format (PM_FUZZ_FORMAT): a decoded picture has the size it claims and stays
// within the memory limit, and it fits, encodes and reads back at the fitted size.
#include "fuzz.hpp"
#include "images/images.hpp"

using namespace pm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An odd-sized input also asks for a reduced decode (JPEG's scaled decoding).
  std::optional<std::uint32_t> box;
  if (size % 2) box = 64;
  auto img = decode_picture(fuzz_text(data, size), PictureFormat::PM_FUZZ_FORMAT, box);
  if (!img.ok()) return 0;
  FUZZ_CHECK(img->width > 0 && img->height > 0, "an empty picture");
  FUZZ_CHECK(img->channels >= 1 && img->channels <= 4, "a channel count out of range");
  FUZZ_CHECK(img->pixels.size() == img->row_bytes() * img->height, "the buffer is not the size it claims");
  FUZZ_CHECK(img->pixels.size() <= kDecodeMemoryLimit, "past the memory limit");
  auto fitted = fit_picture(*img, 64);
  FUZZ_CHECK(fitted.width <= 64 && fitted.height <= 64 && fitted.width > 0 && fitted.height > 0, "not fitted");
  FUZZ_CHECK(fitted.pixels.size() == fitted.row_bytes() * fitted.height, "the fitted buffer is not its size");
  auto png = encode_png(fitted);
  FUZZ_CHECK(png.ok(), "a fitted picture cannot be encoded");
  auto back = decode_picture(*png, PictureFormat::Png);
  FUZZ_CHECK(back.ok() && back->width == fitted.width && back->height == fitted.height, "the PNG reads back different");
  return 0;
}
