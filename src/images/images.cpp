/*
 * Takes a picture from a path or from bytes to decoded pixels, by handing the bytes to the decoder
 * of the format the caller names. The content is not sniffed here: a caller can get the format by
 * passing the result of picture_extension to format_for_extension. Failures come back as error
 * results.
 */
#include "images/images.hpp"

#include "core/text.hpp"
#include "images/codecs.hpp"
#include "platform/files.hpp"

namespace pm {

// Sizes the buffer from width, height, channels and depth, so these must be set first. The pixels
// start as zeroes, and a failed allocation becomes false instead of an exception.
bool codec::allocate(Image& img) {
  try {
    img.pixels.assign(img.row_bytes() * img.height, 0);
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

Result<std::string> read_picture_file(const std::filesystem::path& path) {
  FileHandle file = TRY(open_regular_file(path));
  auto info = TRY(file_info(file));
  if (info.size > kDecodeMemoryLimit) return Err(codec::kTooLarge);
  // Asking for one byte past the limit reveals a file that grew after its size was taken.
  auto bytes = TRY(read_up_to(file, kDecodeMemoryLimit + 1));
  if (bytes.size() > kDecodeMemoryLimit) return Err(codec::kTooLarge);
  return bytes;
}

}  // namespace

std::optional<PictureFormat> format_for_extension(std::string_view ext) {
  if (ext == "png") return PictureFormat::Png;
  if (ext == "jpg" || ext == "jpeg") return PictureFormat::Jpeg;
  if (ext == "gif") return PictureFormat::Gif;
  if (ext == "webp") return PictureFormat::Webp;
  if (ext == "bmp") return PictureFormat::Bmp;
  return std::nullopt;
}

std::optional<std::string> picture_extension(const std::filesystem::path& path) {
  std::string name = lossy_utf8(path.filename().string());
  auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz", ".png" gives none, and "name." gives an empty extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return to_lower(name.substr(dot + 1));
}

Result<Image> decode_picture(std::string_view bytes, PictureFormat format, std::optional<std::uint32_t> box_hint) {
  switch (format) {
    case PictureFormat::Png:
      return codec::decode_png(bytes);
    case PictureFormat::Jpeg:
      return codec::decode_jpeg(bytes, box_hint);
    case PictureFormat::Gif:
      return codec::decode_gif(bytes);
    case PictureFormat::Webp:
      return codec::decode_webp(bytes);
    case PictureFormat::Bmp:
      return codec::decode_bmp(bytes);
  }
  // Reached only by a value outside the enumerators.
  return Err("unsupported image format");
}

Result<Image> decode_picture_file(const std::filesystem::path& path, PictureFormat format,
                                  std::optional<std::uint32_t> box_hint) {
  auto bytes = TRY(read_picture_file(path));
  return decode_picture(bytes, format, box_hint);
}

}  // namespace pm
