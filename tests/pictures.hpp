#pragma once
// Pictures made in code for the tests: a gradient of any size, encoded in each format the
// program decodes.

#include <cstdint>
#include <string>

#include "images/images.hpp"

namespace pm::test {

// A gradient with a different value at every pixel, so that crops and scales can be told apart.
Image gradient(std::uint32_t w, std::uint32_t h, std::uint8_t channels = 3);
std::string png_bytes(const Image& img);
std::string jpeg_bytes(const Image& img, int quality = 90);  // 1 or 3 channels
std::string gif_bytes(const Image& img);                     // grey levels of the red channel
std::string webp_bytes(const Image& img);                    // lossless, 3 or 4 channels
std::string bmp_bytes(const Image& img);                     // 24 bits, bottom-up
// Two-frame animations of 8×8 pictures: the first frame all `first`, the second all `second`.
std::string animated_gif(std::uint8_t first, std::uint8_t second);
std::string animated_webp(std::uint8_t first, std::uint8_t second);
// Large WebP files made quickly: a two-frame animation whose first frame fills a w×h canvas,
// and a lossy still picture with transparency.
std::string animated_webp_canvas(std::uint32_t w, std::uint32_t h);
std::string lossy_alpha_webp(std::uint32_t w, std::uint32_t h);
// The size of a PNG data URL's picture, decoded back.
Image decode_data_url(const std::string& url);

}  // namespace pm::test
