// WebP decoding (libwebp): a still picture, or the first frame of an animation.

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "images/codecs.hpp"

namespace pm::codec {

// Reads the header first, then takes one of two paths: an animation goes through the demuxer and
// animation decoder, a still picture is decoded straight into the image. Both check the size limit
// before allocating pixels.
Result<Image> decode_webp(std::string_view bytes) {
  auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK)
    return Err("Format error decoding WebP: invalid WebP header");
  Image img;
  if (f.has_animation) {
    WebPAnimDecoderOptions opt;
    if (!WebPAnimDecoderOptionsInit(&opt)) return Err("Format error decoding WebP: decoder unavailable");
    opt.color_mode = MODE_RGBA;
    opt.use_threads = 0;
    WebPData wd{data, bytes.size()};
    // The demuxer validates the container before the decoder sizes its canvas.
    WebPDemuxer* demux = WebPDemux(&wd);
    if (!demux) return Err("Format error decoding WebP: invalid animation");
    std::uint32_t cw = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), chh = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    // The canvas sizes are already copied out as plain numbers, so the demuxer can go before the
    // limit check and its early return.
    WebPDemuxDelete(demux);
    if (!within_limit(cw, chh, kWebpAnimationBytesPerPixel))
      return Err(std::string("Format error decoding WebP: ") + kTooLarge);
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &opt);
    if (!dec) return Err("Format error decoding WebP: invalid animation");
    WebPAnimInfo info;
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetInfo(dec, &info) || !WebPAnimDecoderGetNext(dec, &frame, &timestamp)) {
      WebPAnimDecoderDelete(dec);
      return Err("Format error decoding WebP: cannot decode the first frame");
    }
    img.width = info.canvas_width;
    img.height = info.canvas_height;
    img.channels = 4;
    if (!allocate(img)) {
      WebPAnimDecoderDelete(dec);
      return Err("Format error decoding WebP: out of memory");
    }
    // The frame buffer belongs to the decoder and dies with it, so the copy must come before the
    // delete.
    std::memcpy(img.pixels.data(), frame, img.pixels.size());
    WebPAnimDecoderDelete(dec);
    return img;
  }
  img.width = f.width;
  img.height = f.height;
  img.channels = f.has_alpha ? 4 : 3;
  // Bytes per pixel used for the limit: 3 or 4 for the output, plus an extra for lossless (format
  // 2). Lossy with alpha replaces the sum with its own figure; plain lossy stays at 3.
  std::uint64_t peak = img.channels;
  if (f.format == 2)
    peak += kWebpLosslessExtraBytesPerPixel;
  else if (f.has_alpha)
    peak = kWebpLossyAlphaBytesPerPixel;
  if (!within_limit(img.width, img.height, peak)) return Err(std::string("Format error decoding WebP: ") + kTooLarge);
  if (!allocate(img)) return Err("Format error decoding WebP: out of memory");
  int stride = static_cast<int>(img.row_bytes());
  // The call must match the channel count chosen above, RGBA for 4 and RGB for 3, or the stride
  // would not fit the rows. A null return means failure.
  auto* ok = f.has_alpha ? WebPDecodeRGBAInto(data, bytes.size(), img.pixels.data(), img.pixels.size(), stride)
                         : WebPDecodeRGBInto(data, bytes.size(), img.pixels.data(), img.pixels.size(), stride);
  if (!ok) return Err("Format error decoding WebP: cannot decode the picture data");
  return img;
}

}  // namespace pm::codec
