#include "images/images.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "core/text.hpp"

namespace pm {

namespace {

constexpr const char* kTooLarge = "image too large: decoding it would pass the 512 MiB memory limit";

bool within_limit(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel) {
  if (w == 0 || h == 0) return false;
  return w * h * bytes_per_pixel <= kDecodeMemoryLimit;  // w, h < 2^32, bpp ≤ 8: no overflow
}

// Sizes the pixel buffer; false when memory runs out (kept apart from the decoders' longjmp
// frames, where an exception must not travel through C code).
bool allocate(Image& img) {
  try {
    img.pixels.assign(img.row_bytes() * img.height, 0);
    return true;
  } catch (...) {
    return false;
  }
}

// ---- PNG --------------------------------------------------------------------------------------

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

struct PngJob {
  PngSource src;
  Image* out;
  char message[200] = "";
};

void png_fail(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg ? msg : "PNG error");
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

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
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  Image& img = *job.out;
  img.width = w;
  img.height = h;
  img.channels = png_get_channels(png, info);
  img.depth = png_get_bit_depth(png, info) == 16 ? 16 : 8;
  if (img.channels < 1 || img.channels > 4) png_error(png, "unsupported PNG layout");
  if (!within_limit(w, h, img.bytes_per_pixel())) png_error(png, kTooLarge);
  if (png_get_rowbytes(png, info) != img.row_bytes()) png_error(png, "unsupported PNG layout");
  if (!allocate(img)) png_error(png, "out of memory");
  // Row by row (each pass for an interlaced file): no table of row pointers to allocate.
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < h; ++y)
      png_read_row(png, img.pixels.data() + std::size_t(y) * img.row_bytes(), nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Result<Image> decode_png(std::string_view bytes) {
  Image img;
  PngJob job{{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, &img};
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    return Err("Format error decoding Png: not a PNG file");
  if (!png_decode(job)) return Err(std::string("Format error decoding Png: ") + job.message);
  return img;
}

// ---- JPEG -------------------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

struct JpegJob {
  std::string_view bytes;
  std::optional<std::uint32_t> box;
  Image* out;
  JpegError err;
};

// The largest reduction (1/8, 1/4, 1/2) that still leaves at least the fitted size.
int jpeg_scale_denominator(std::uint32_t w, std::uint32_t h, std::optional<std::uint32_t> box) {
  if (!box) return 1;
  auto [fw, fh] = fit_inside(w, h, *box);
  for (int d : {8, 4, 2}) {
    std::uint32_t sw = (w + d - 1) / d, sh = (h + d - 1) / d;
    if (sw >= fw && sh >= fh) return d;
  }
  return 1;
}

bool jpeg_decode(JpegJob& job) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&job.err.mgr);
  job.err.mgr.error_exit = jpeg_fail;
  job.err.mgr.emit_message = jpeg_quiet;
  if (setjmp(job.err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(job.bytes.data()),
               static_cast<unsigned long>(job.bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeMemoryLimit);
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (cinfo.num_components == 1)
    cinfo.out_color_space = JCS_GRAYSCALE;
  else if (cmyk)
    cinfo.out_color_space = JCS_CMYK;
  else
    cinfo.out_color_space = JCS_RGB;
  // Refuse before the decoder allocates its full-size buffers; a progressive file also keeps
  // every coefficient (two bytes per sample) until its last scan.
  std::uint64_t per_pixel = std::uint64_t(cinfo.num_components) * (cinfo.progressive_mode ? 3 : 1);
  if (!within_limit(cinfo.image_width, cinfo.image_height, per_pixel)) {
    std::snprintf(job.err.message, sizeof job.err.message, "%s", kTooLarge);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = jpeg_scale_denominator(cinfo.image_width, cinfo.image_height, job.box);
  jpeg_start_decompress(&cinfo);
  Image& img = *job.out;
  img.width = cinfo.output_width;
  img.height = cinfo.output_height;
  img.channels = cinfo.output_components == 1 ? 1 : 3;
  img.depth = 8;
  std::size_t comps = cinfo.output_components;
  if (!allocate(img)) {
    std::snprintf(job.err.message, sizeof job.err.message, "out of memory");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // CMYK rows are wider than the RGB rows they become: decode them through one row of their own.
  JSAMPARRAY cmyk_row = cmyk ? (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                          cinfo.output_width * comps, 1)
                             : nullptr;
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* dst = img.pixels.data() + std::size_t(cinfo.output_scanline) * img.row_bytes();
    if (!cmyk) {
      JSAMPROW row = dst;
      jpeg_read_scanlines(&cinfo, &row, 1);
      continue;
    }
    jpeg_read_scanlines(&cinfo, cmyk_row, 1);
    const std::uint8_t* p = cmyk_row[0];
    for (std::uint32_t x = 0; x < img.width; ++x, p += 4) {
      // Adobe writes CMYK inverted: 255 is no ink.
      dst[3 * x] = static_cast<std::uint8_t>(unsigned(p[0]) * p[3] / 255);
      dst[3 * x + 1] = static_cast<std::uint8_t>(unsigned(p[1]) * p[3] / 255);
      dst[3 * x + 2] = static_cast<std::uint8_t>(unsigned(p[2]) * p[3] / 255);
    }
  }
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

Result<Image> decode_jpeg(std::string_view bytes, std::optional<std::uint32_t> box) {
  Image img;
  JpegJob job{bytes, box, &img, {}};
  if (!jpeg_decode(job)) return Err(std::string("Format error decoding Jpeg: ") + job.err.message);
  return img;
}

// ---- GIF --------------------------------------------------------------------------------------

struct GifSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

int gif_read_source(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  std::size_t take = std::min<std::size_t>(n < 0 ? 0 : n, src->size - src->pos);
  std::memcpy(out, src->data + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

std::string gif_error(int code) {
  const char* s = GifErrorString(code);
  return std::string("Format error decoding Gif: ") + (s ? s : "unknown error");
}

// The first frame, drawn at its place on a transparent canvas of the logical screen's size.
Result<Image> decode_gif(std::string_view bytes) {
  GifSource src{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  int code = 0;
  GifFileType* gif = DGifOpen(&src, gif_read_source, &code);
  if (!gif) return Err(gif_error(code));
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};

  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Err(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return Err("Format error decoding Gif: no image in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) return Err(gif_error(gif->Error));
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return Err(gif_error(gif->Error));
      }
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif) == GIF_ERROR) return Err(gif_error(gif->Error));
  const GifImageDesc& desc = gif->Image;
  if (desc.Width <= 0 || desc.Height <= 0) return Err("Format error decoding Gif: empty frame");
  std::uint32_t cw = gif->SWidth > 0 ? gif->SWidth : desc.Left + desc.Width;
  std::uint32_t ch = gif->SHeight > 0 ? gif->SHeight : desc.Top + desc.Height;
  if (!within_limit(cw, ch, 4)) return Err(std::string("Format error decoding Gif: ") + kTooLarge);
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return Err("Format error decoding Gif: no colour table");

  Image img;
  img.width = cw;
  img.height = ch;
  img.channels = 4;
  img.depth = 8;
  if (!allocate(img)) return Err("Format error decoding Gif: out of memory");
  std::vector<GifPixelType> line(desc.Width);
  auto draw = [&](int row) {
    std::int64_t y = std::int64_t(desc.Top) + row;
    if (y < 0 || y >= ch) return;
    for (int x = 0; x < desc.Width; ++x) {
      int idx = line[x];
      std::int64_t cx = std::int64_t(desc.Left) + x;
      if (idx == transparent || idx >= map->ColorCount || cx < 0 || cx >= cw) continue;
      std::uint8_t* p = img.pixels.data() + (std::size_t(y) * cw + std::size_t(cx)) * 4;
      p[0] = map->Colors[idx].Red;
      p[1] = map->Colors[idx].Green;
      p[2] = map->Colors[idx].Blue;
      p[3] = 255;
    }
  };
  if (desc.Interlace) {
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int row = kStart[pass]; row < desc.Height; row += kStep[pass]) {
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return Err(gif_error(gif->Error));
        draw(row);
      }
  } else {
    for (int row = 0; row < desc.Height; ++row) {
      if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return Err(gif_error(gif->Error));
      draw(row);
    }
  }
  return img;
}

// ---- WebP -------------------------------------------------------------------------------------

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
    WebPDemuxDelete(demux);
    // The animation decoder keeps two canvases.
    if (!within_limit(cw, chh, 8)) return Err(std::string("Format error decoding WebP: ") + kTooLarge);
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
    std::memcpy(img.pixels.data(), frame, img.pixels.size());
    WebPAnimDecoderDelete(dec);
    return img;
  }
  img.width = f.width;
  img.height = f.height;
  img.channels = f.has_alpha ? 4 : 3;
  // A lossless stream is decoded through a full-size ARGB buffer of its own.
  if (!within_limit(img.width, img.height, img.channels + (f.format == 2 ? 4 : 0)))
    return Err(std::string("Format error decoding WebP: ") + kTooLarge);
  if (!allocate(img)) return Err("Format error decoding WebP: out of memory");
  int stride = static_cast<int>(img.row_bytes());
  auto* ok = f.has_alpha ? WebPDecodeRGBAInto(data, bytes.size(), img.pixels.data(), img.pixels.size(), stride)
                         : WebPDecodeRGBInto(data, bytes.size(), img.pixels.data(), img.pixels.size(), stride);
  if (!ok) return Err("Format error decoding WebP: cannot decode the picture data");
  return img;
}

// ---- BMP --------------------------------------------------------------------------------------

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }

struct Mask {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  bool set(std::uint32_t m) {
    mask = m;
    if (m == 0) return true;
    shift = std::countr_zero(m);
    std::uint32_t bits = m >> shift;
    if ((bits & (bits + 1)) != 0) return false;  // not contiguous
    max = bits;
    return true;
  }
  std::uint8_t get(std::uint32_t v) const {
    if (mask == 0) return 0;
    return static_cast<std::uint8_t>(std::uint64_t((v & mask) >> shift) * 255u / max);
  }
};

Result<Image> decode_bmp(std::string_view bytes) {
  auto fail = [](const std::string& why) { return Err("Format error decoding Bmp: " + why); };
  const auto* d = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  if (n < 26 || d[0] != 'B' || d[1] != 'M') return fail("not a BMP file");
  std::uint32_t offset = le32(d + 10);
  std::uint32_t header = le32(d + 14);
  std::int64_t w = 0, h = 0;
  std::uint32_t bpp = 0, compression = 0, colours = 0;
  bool core = header == 12;
  if (core) {
    w = le16(d + 18);
    h = le16(d + 20);
    bpp = le16(d + 24);
  } else {
    if (header < 40 || n < 14 + std::size_t(40)) return fail("unsupported header");
    w = static_cast<std::int32_t>(le32(d + 18));
    h = static_cast<std::int32_t>(le32(d + 22));
    bpp = le16(d + 28);
    compression = le32(d + 30);
    colours = le32(d + 46);
  }
  bool top_down = h < 0;
  if (h < 0) h = -h;
  if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff) return fail("invalid dimensions");
  if (compression != 0 && compression != 3 && compression != 6)
    return fail("unsupported compression " + std::to_string(compression));
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return fail("unsupported bit depth " + std::to_string(bpp));

  Mask r, g, b, a;
  bool masks = false;
  if (bpp == 16 || bpp == 32) {
    if (compression == 3 || compression == 6) {
      std::size_t at = 14 + 40;
      std::size_t count = compression == 6 || header >= 56 ? 4 : 3;
      if (n < at + 4 * count) return fail("truncated colour masks");
      if (!r.set(le32(d + at)) || !g.set(le32(d + at + 4)) || !b.set(le32(d + at + 8)) ||
          (count == 4 && !a.set(le32(d + at + 12))))
        return fail("invalid colour masks");
      masks = true;
    } else if (bpp == 16) {
      r.set(0x7c00), g.set(0x03e0), b.set(0x001f);
      masks = true;
    }
  } else if (compression != 0) {
    return fail("bit fields need 16 or 32 bits per pixel");
  }

  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp <= 8) {
    std::size_t entry = core ? 3 : 4;
    std::size_t count = colours ? colours : (1u << bpp);
    if (count > 256) return fail("invalid palette size");
    std::size_t at = 14 + std::size_t(header);
    if (at + count * entry > n) return fail("truncated palette");
    for (std::size_t i = 0; i < count; ++i)
      palette.push_back({d[at + i * entry + 2], d[at + i * entry + 1], d[at + i * entry]});
    if (palette.empty()) return fail("empty palette");
  }

  Image img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.channels = a.mask ? 4 : 3;
  if (!within_limit(img.width, img.height, img.channels)) return fail(kTooLarge);
  std::uint64_t stride = ((std::uint64_t(w) * bpp + 31) / 32) * 4;
  if (offset > n || (n - offset) / stride < std::uint64_t(h)) return fail("truncated pixel data");
  if (!allocate(img)) return fail("out of memory");
  const std::size_t ch = img.channels;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    const std::uint8_t* src = d + offset + (top_down ? y : img.height - 1 - y) * stride;
    std::uint8_t* dst = img.pixels.data() + std::size_t(y) * img.row_bytes();
    for (std::uint32_t x = 0; x < img.width; ++x, dst += ch) {
      if (bpp <= 8) {
        std::uint32_t bit = x * bpp;
        std::uint32_t idx = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        if (idx >= palette.size()) idx = 0;
        std::memcpy(dst, palette[idx].data(), 3);
      } else if (bpp == 24) {
        dst[0] = src[3 * x + 2], dst[1] = src[3 * x + 1], dst[2] = src[3 * x];
      } else if (masks) {
        std::uint32_t v = bpp == 16 ? le16(src + 2 * x) : le32(src + 4 * x);
        dst[0] = r.get(v), dst[1] = g.get(v), dst[2] = b.get(v);
        if (ch == 4) dst[3] = a.get(v);
      } else {  // 32 bits without masks: BGRX
        dst[0] = src[4 * x + 2], dst[1] = src[4 * x + 1], dst[2] = src[4 * x];
      }
    }
  }
  return img;
}

// ---- Resampling -------------------------------------------------------------------------------

// For each output index, the source indexes it covers and their share of its area.
struct Span {
  std::uint32_t first;
  std::vector<float> weights;
};

std::vector<Span> spans(std::uint32_t src, std::uint32_t dst) {
  std::vector<Span> out(dst);
  const double scale = double(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    double lo = i * scale, hi = (i + 1) * scale;
    auto first = static_cast<std::uint32_t>(std::floor(lo));
    auto last = std::min<std::uint32_t>(src, static_cast<std::uint32_t>(std::ceil(hi)));
    if (last <= first) last = first + 1;
    out[i].first = first;
    for (std::uint32_t j = first; j < last; ++j) {
      double cover = std::min<double>(hi, j + 1) - std::max<double>(lo, j);
      out[i].weights.push_back(static_cast<float>(std::max(0.0, cover) / scale));
    }
  }
  return out;
}

template <class T>
void resize_samples(const Image& src, Image& dst) {
  const std::size_t ch = src.channels;
  const auto xs = spans(src.width, dst.width);
  const auto ys = spans(src.height, dst.height);
  const T* in = reinterpret_cast<const T*>(src.pixels.data());
  T* out = reinterpret_cast<T*>(dst.pixels.data());
  const double top = double((1u << (8 * sizeof(T))) - 1);
  std::vector<float> row(std::size_t(dst.width) * ch), acc(row.size());
  for (std::uint32_t y = 0; y < dst.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.f);
    const Span& sy = ys[y];
    for (std::size_t k = 0; k < sy.weights.size(); ++k) {
      const T* srow = in + std::size_t(sy.first + k) * src.width * ch;
      for (std::uint32_t x = 0; x < dst.width; ++x) {
        const Span& sx = xs[x];
        float sum[4] = {0, 0, 0, 0};
        const T* p = srow + std::size_t(sx.first) * ch;
        for (float wgt : sx.weights) {
          for (std::size_t c = 0; c < ch; ++c) sum[c] += wgt * p[c];
          p += ch;
        }
        for (std::size_t c = 0; c < ch; ++c) acc[x * ch + c] += sy.weights[k] * sum[c];
      }
    }
    T* orow = out + std::size_t(y) * dst.width * ch;
    for (std::size_t i = 0; i < acc.size(); ++i)
      orow[i] = static_cast<T>(std::clamp(std::floor(double(acc[i]) + 0.5), 0.0, top));
  }
}

Result<std::string> read_picture_file(const std::filesystem::path& path) {
  FileHandle file = TRY(open_for_reading(path));
  auto info = TRY(file_info(file));
  if (info.kind == FileKind::Folder) return Err(std::strerror(EISDIR));
  if (info.size > kDecodeMemoryLimit) return Err(kTooLarge);
  auto bytes = TRY(read_up_to(file, kDecodeMemoryLimit + 1));
  if (bytes.size() > kDecodeMemoryLimit) return Err(kTooLarge);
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
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return to_lower(name.substr(dot + 1));
}

Result<Image> decode_picture(std::string_view bytes, PictureFormat format, std::optional<std::uint32_t> box_hint) {
  switch (format) {
    case PictureFormat::Png:
      return decode_png(bytes);
    case PictureFormat::Jpeg:
      return decode_jpeg(bytes, box_hint);
    case PictureFormat::Gif:
      return decode_gif(bytes);
    case PictureFormat::Webp:
      return decode_webp(bytes);
    case PictureFormat::Bmp:
      return decode_bmp(bytes);
  }
  return Err("unsupported image format");
}

Result<Image> decode_picture_file(const std::filesystem::path& path, PictureFormat format,
                                  std::optional<std::uint32_t> box_hint) {
  auto bytes = TRY(read_picture_file(path));
  return decode_picture(bytes, format, box_hint);
}

std::pair<std::uint32_t, std::uint32_t> fit_inside(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  double r = std::min(double(n) / w, double(n) / h);
  auto side = [&](std::uint32_t v) {
    double s = std::round(v * r);  // halves away from zero
    return static_cast<std::uint32_t>(std::clamp(s, 1.0, 4294967295.0));
  };
  return {side(w), side(h)};
}

Image resize_area(const Image& src, std::uint32_t width, std::uint32_t height) {
  Image dst;
  dst.width = width;
  dst.height = height;
  dst.channels = src.channels;
  dst.depth = src.depth;
  dst.pixels.assign(dst.row_bytes() * height, 0);
  if (src.width == 0 || src.height == 0) return dst;
  if (src.depth == 16)
    resize_samples<std::uint16_t>(src, dst);
  else
    resize_samples<std::uint8_t>(src, dst);
  return dst;
}

Image crop(const Image& src, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  Image dst;
  dst.channels = src.channels;
  dst.depth = src.depth;
  x = std::min(x, src.width);
  y = std::min(y, src.height);
  dst.width = std::min(width, src.width - x);
  dst.height = std::min(height, src.height - y);
  dst.pixels.resize(dst.row_bytes() * dst.height);
  for (std::uint32_t r = 0; r < dst.height; ++r)
    std::memcpy(dst.pixels.data() + r * dst.row_bytes(),
                src.pixels.data() + std::size_t(y + r) * src.row_bytes() + std::size_t(x) * src.bytes_per_pixel(),
                dst.row_bytes());
  return dst;
}

Image crop_centre_square(const Image& src) {
  std::uint32_t m = std::min(src.width, src.height);
  return crop(src, (src.width - m) / 2, (src.height - m) / 2, m, m);
}

Image fit_picture(const Image& src, std::uint32_t box) {
  auto [w, h] = fit_inside(src.width, src.height, box);
  return resize_area(src, w, h);
}

// ---- PNG encoding -----------------------------------------------------------------------------

namespace {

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

bool png_encode(const Image& img, PngSink& sink) {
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
  if (!png_encode(img, sink)) return Err(sink.message);
  return out;
}

std::string png_data_url(std::string_view png_bytes) { return "data:image/png;base64," + base64_encode(png_bytes); }

}  // namespace pm
