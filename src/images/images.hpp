#pragma once
// Picture work for thumbnails, icons and the avatar: decoding by extension (PNG, JPEG, GIF's
// first frame, WebP's first frame, BMP) under a memory limit, centred cropping, area-average
// resampling and PNG encoding. Every decoder answers an error for a damaged or hostile file;
// none may crash or allocate past the limit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace pm {

// Decoded pixels, rows top to bottom without padding. Samples of 16 bits are native uint16.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  std::uint8_t depth = 8;     // bits per sample: 8 or 16
  std::vector<std::uint8_t> pixels;

  std::size_t bytes_per_pixel() const { return std::size_t(channels) * (depth / 8); }
  std::size_t row_bytes() const { return std::size_t(width) * bytes_per_pixel(); }
};

enum class PictureFormat { Png, Jpeg, Gif, Webp, Bmp };

inline constexpr std::uint64_t kDecodeMemoryLimit = 512ull * 1024 * 1024;

// The decoder that an extension (already lower-cased, without the dot) names.
std::optional<PictureFormat> format_for_extension(std::string_view ext);
// The extension of a path's last component, lower-cased: the text after its last "."; none for a
// name without a dot or whose only dot starts it.
std::optional<std::string> picture_extension(const std::filesystem::path& path);

// `box_hint`: the picture will be fitted inside this square, so a JPEG may be decoded at a
// reduced scale (never below the fitted size).
Result<Image> decode_picture(std::string_view bytes, PictureFormat format,
                             std::optional<std::uint32_t> box_hint = std::nullopt);
Result<Image> decode_picture_file(const std::filesystem::path& path, PictureFormat format,
                                  std::optional<std::uint32_t> box_hint = std::nullopt);

// The size of a w×h picture fitted inside n×n, aspect kept, rounded, at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_inside(std::uint32_t w, std::uint32_t h, std::uint32_t n);
// Each output pixel is the mean of the source area it covers (also when enlarging).
Image resize_area(const Image& src, std::uint32_t width, std::uint32_t height);
Image crop(const Image& src, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
// The centred square of side min(w, h), offsets rounded down.
Image crop_centre_square(const Image& src);
// Fits inside n×n and resamples: the common step of thumbnails, icons and the avatar.
Image fit_picture(const Image& src, std::uint32_t box);

// Lanczos3 (the windowed sinc of three lobes), vertically then horizontally, every channel
// alike, each sample clamped to 0..255. 8-bit pictures only.
Image resize_lanczos3(const Image& src, std::uint32_t width, std::uint32_t height);

Result<std::string> encode_png(const Image& img);
// At zlib's highest level, each row's filter chosen among all five: files that are kept.
Result<std::string> encode_png_best(const Image& img);
std::string png_data_url(std::string_view png_bytes);

}  // namespace pm
