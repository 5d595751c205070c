// GIF decoding (giflib): the first frame.

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "images/codecs.hpp"

namespace pm::codec {

namespace {

// A cursor over the caller's bytes, which it does not own. Because pos never passes size, the
// subtraction in gif_read_source cannot wrap.
struct GifSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

// The read callback given to giflib. Near the end of the data it copies what is left and returns
// that shorter count, which giflib takes as a failed read; a negative n counts as zero.
int gif_read_source(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  std::size_t take = std::min<std::size_t>(n < 0 ? 0 : n, src->size - src->pos);
  std::memcpy(out, src->data + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

// GifErrorString returns null for a code it does not know, hence the fallback text.
std::string gif_error(int code) {
  const char* s = GifErrorString(code);
  return std::string("Format error decoding Gif: ") + (s ? s : "unknown error");
}

}  // namespace

// The first frame, drawn at its place on a transparent canvas of the logical screen's size.
Result<Image> decode_gif(std::string_view bytes) {
  // giflib keeps the address of src as UserData, so src has to outlive the handle; being declared
  // before closer, it is destroyed after it.
  GifSource src{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  int code = 0;
  GifFileType* gif = DGifOpen(&src, gif_read_source, &code);
  if (!gif) return Err(gif_error(code));
  // Closes the handle on every return below, errors included.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};

  // -1 means no transparent colour: pixel indexes are unsigned bytes, so none can equal it.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Err(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return Err("Format error decoding Gif: no image in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) return Err(gif_error(gif->Error));
      // ext[0] is the block's length, bit 0 of ext[1] says whether a transparent index is given,
      // and ext[4] is that index: 4, 1, 0, 0, 7 makes index 7 transparent. A later control block
      // replaces an earlier one.
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks must be read until giflib returns null, or the next record type
      // would be read from the middle of the extension.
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
  // A logical screen without a size falls back to the frame's far edge: Left 10 and Width 20 give
  // a canvas 30 wide.
  std::uint32_t cw = gif->SWidth > 0 ? gif->SWidth : desc.Left + desc.Width;
  std::uint32_t ch = gif->SHeight > 0 ? gif->SHeight : desc.Top + desc.Height;
  if (!within_limit(cw, ch, 4)) return Err(std::string("Format error decoding Gif: ") + kTooLarge);
  // The frame's own colour table takes precedence over the global one.
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return Err("Format error decoding Gif: no colour table");

  Image img;
  img.width = cw;
  img.height = ch;
  img.channels = 4;
  img.depth = 8;
  if (!allocate(img)) return Err("Format error decoding Gif: out of memory");
  std::vector<GifPixelType> line(desc.Width);
  // Draws the decoded line as the given row of the frame. Pixels outside the canvas, transparent
  // ones and indexes beyond the colour table are skipped, which leaves the zeroes from allocate,
  // fully transparent. The 64-bit sums keep offsets from overflowing and make the comparisons with
  // cw and ch signed.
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
  // Interlaced rows arrive in four passes. For a height of 10 they are 0, 8, then 4, then 2, 6,
  // then 1, 3, 5, 7, 9.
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

}  // namespace pm::codec
