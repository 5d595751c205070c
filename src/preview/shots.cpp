/*
 * Captures the screen around a desktop rectangle and saves it as a PNG under the project root.
 * take_preview_shot trims the name and converts the coordinates to integers; capture_around_point
 * then picks the monitor holding the rectangle's top-left corner, captures it whole, cuts out the
 * rectangle with a margin, shrinks the cut if it is too large and writes the file. page_to_desktop
 * separately maps a page rectangle to desktop coordinates.
 */
#include "preview/shots.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/folders.hpp"
#include "platform/new_file.hpp"

namespace pm {

std::optional<MonitorRect> monitor_at_point(const std::vector<MonitorRect>& monitors, std::int64_t x, std::int64_t y) {
  for (const auto& m : monitors) {
    std::int64_t left = m.x, top = m.y;
    // Right and bottom edges are exclusive, so a point on the seam of two adjoining monitors
    // matches just one: x = 1920 is outside a monitor at 0 that is 1920 wide.
    if (left <= x && x < left + std::int64_t(m.width) && top <= y && y < top + std::int64_t(m.height)) return m;
  }
  return std::nullopt;
}

std::int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact in a double; anything at or past it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  // This cast is undefined for NaN or values out of range, hence the returns above. The fraction
  // is dropped: 12.9 gives 12 and -12.9 gives -12.
  return static_cast<std::int64_t>(v);
}

namespace {

// a + b without overflow: saturates at the type's limits.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Overflow needs operands of the same sign, so the sign of b tells which limit was passed.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> shot_size(std::uint32_t cw, std::uint32_t ch) {
  std::uint32_t longest = std::max(cw, ch);
  if (longest <= kShotLongestSide) return {cw, ch};
  float s = float(kShotLongestSide) / float(longest);
  auto w = static_cast<std::uint32_t>(float(cw) * s);
  auto h = static_cast<std::uint32_t>(float(ch) * s);
  return {std::max<std::uint32_t>(w, 1), std::max<std::uint32_t>(h, 1)};
}

Image cut_shot(const Image& monitor, std::int64_t mx, std::int64_t my, std::int64_t x, std::int64_t y, std::int64_t w,
               std::int64_t h) {
  const std::int64_t W = monitor.width, H = monitor.height;
  std::int64_t dx = sat_add(x, -mx), dy = sat_add(y, -my);
  // Stopping at W - 1 keeps left + 1 to W a valid clamp range for `right` and gives the cut at
  // least one pixel. The picture must not be empty, as W = 0 would reverse the bounds.
  std::int64_t left = std::clamp<std::int64_t>(sat_add(dx, -kShotMargin), 0, W - 1);
  std::int64_t top = std::clamp<std::int64_t>(sat_add(dy, -kShotMargin), 0, H - 1);
  std::int64_t right = std::clamp<std::int64_t>(sat_add(sat_add(dx, w), kShotMargin), left + 1, W);
  std::int64_t bottom = std::clamp<std::int64_t>(sat_add(sat_add(dy, h), kShotMargin), top + 1, H);
  Image cut =
      crop(monitor, std::uint32_t(left), std::uint32_t(top), std::uint32_t(right - left), std::uint32_t(bottom - top));
  auto [sw, sh] = shot_size(cut.width, cut.height);
  if (sw == cut.width && sh == cut.height) return cut;
  return resize_lanczos3(cut, sw, sh);
}

ShotRect page_to_desktop(double scale, double client_x, double client_y, double inset_left, double inset_top, double x,
                         double y, double width, double height) {
  // Page offsets are scaled, while client_x and client_y are added as they are. At scale 2, x = 10
  // with inset_left 5 and client_x 100 lands at 130.
  return {(x + inset_left) * scale + client_x, (y + inset_top) * scale + client_y, width * scale, height * scale};
}

Result<std::string> capture_around_point(const std::filesystem::path& root, const std::string& name, std::int64_t x,
                                         std::int64_t y, std::int64_t w, std::int64_t h) {
  if (w <= 0 || h <= 0) return Err("rectangle vide");
  auto opened = ScreenSession::open();
  if (!opened.ok()) return Err("unreadable screens: " + opened.error());
  auto& screen = **opened;
  auto monitors = screen.monitors();
  if (!monitors.ok()) return Err("unreadable screens: " + monitors.error());
  auto monitor = monitor_at_point(*monitors, x, y);
  if (!monitor) return Err("no screen contains this point");
  auto picture = screen.capture(*monitor);
  if (!picture.ok()) return Err("capture impossible : " + picture.error());
  if (picture->width == 0 || picture->height == 0) return Err("capture impossible : empty picture");
  Image full;
  full.width = picture->width;
  full.height = picture->height;
  full.channels = 4;
  full.depth = 8;
  full.pixels = std::move(picture->pixels);
  Image shot = cut_shot(full, monitor->x, monitor->y, x, y, w, h);
  // Encoded before any file exists: a failed encode leaves nothing behind.
  auto png = encode_png_best(shot);
  if (!png.ok()) return Err("cannot encode: " + png.error());
  auto folder = root / ".pellow-marsk" / "captures";
  TRY(project_folder_present(root));
  std::error_code ec;
  make_folders_below(root, folder, ec);
  if (ec) return Err("cannot create: " + ec.message());
  auto placed = write_new_file(folder, name, ".png", *png);
  if (!placed.ok()) return Err("cannot write: " + placed.error());
  return "captures/" + placed->filename().string();
}

Result<std::string> take_preview_shot(const std::filesystem::path& root, std::string name, double x, double y,
                                      double width, double height) {
  // Strips dashes from both ends and keeps inner ones: "--a-b-" becomes "a-b", and a name of
  // dashes alone becomes empty.
  auto first = name.find_first_not_of('-');
  if (first == std::string::npos)
    name.clear();
  else
    name = name.substr(first, name.find_last_not_of('-') - first + 1);
  // A width of 0.5 truncates to 0 here and is then refused as an empty rectangle.
  return capture_around_point(root, name, saturate_i64(x), saturate_i64(y), saturate_i64(width), saturate_i64(height));
}

}  // namespace pm
