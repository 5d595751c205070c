// JPEG decoding (libjpeg), reduced in scale when the picture is to be fitted small; CMYK made RGB.

// jpeglib.h expects size_t and FILE declared before it.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>

#include "images/codecs.hpp"

namespace pm::codec {

namespace {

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

}  // namespace

Result<Image> decode_jpeg(std::string_view bytes, std::optional<std::uint32_t> box) {
  Image img;
  JpegJob job{bytes, box, &img, {}};
  if (!jpeg_decode(job)) return Err(std::string("Format error decoding Jpeg: ") + job.err.message);
  return img;
}

}  // namespace pm::codec
