#pragma once
// Shared by the picture codecs of this folder (not seen outside it): the memory limit and the
// decoders behind `decode_picture`.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "images/images.hpp"

namespace pm::codec {

inline constexpr const char* kTooLarge = "image too large: decoding it would pass the 512 MiB memory limit";

inline bool within_limit(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel) {
  if (w == 0 || h == 0) return false;
  return w <= kDecodeMemoryLimit / bytes_per_pixel / h;  // w·h·bpp ≤ limit, without overflow
}

// Peak bytes per canvas pixel of a WebP decode, as measured, with a margin for the decoder's
// row caches. An animation: the decoder's two canvases and our copy of the first frame, made
// while the decoder is alive (12.5 measured). A lossy still picture with transparency: the
// output, the decoder's full alpha plane and the alpha stream's own lossless decode, 1 byte per
// pixel when it uses only the green channel (as encoders write it, 6 measured) and 4 otherwise.
// A lossless one: the output and the decoder's full ARGB buffer.
inline constexpr std::uint64_t kWebpAnimationBytesPerPixel = 13;
inline constexpr std::uint64_t kWebpLossyAlphaBytesPerPixel = 10;
inline constexpr std::uint64_t kWebpLosslessExtraBytesPerPixel = 4;

// Sizes the pixel buffer; false when memory runs out (kept apart from the decoders' longjmp
// frames, where an exception must not travel through C code).
bool allocate(Image& img);

Result<Image> decode_png(std::string_view bytes);
// `box`: the size the picture will be fitted inside, for a reduced-scale decode.
Result<Image> decode_jpeg(std::string_view bytes, std::optional<std::uint32_t> box);
Result<Image> decode_gif(std::string_view bytes);
Result<Image> decode_webp(std::string_view bytes);
Result<Image> decode_bmp(std::string_view bytes);

}  // namespace pm::codec
