#pragma once
// Screen shots around a pointed element: the monitor holding the rectangle's corner is captured
// whole, the rectangle cut out with a margin, scaled to at most 1,400 pixels a side and kept as
// a PNG in the project's `.pellow-marsk/captures/`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "images/images.hpp"
#include "platform/screen.hpp"

namespace pm {

inline constexpr std::int64_t kShotMargin = 24;
inline constexpr std::uint32_t kShotLongestSide = 1400;

// The first monitor that holds the point; the right and bottom edges belong to the next one.
std::optional<MonitorRect> monitor_at_point(const std::vector<MonitorRect>& monitors, std::int64_t x, std::int64_t y);

// The cut-out of a monitor picture whose top-left corner lies at (mx, my), around the
// rectangle, scaled down to the longest side; never empty, never outside the picture.
Image cut_shot(const Image& monitor, std::int64_t mx, std::int64_t my, std::int64_t x, std::int64_t y, std::int64_t w,
               std::int64_t h);
// The size a cut-out of cw × ch is scaled to.
std::pair<std::uint32_t, std::uint32_t> shot_size(std::uint32_t cw, std::uint32_t ch);

// A double truncated toward zero into int64, saturating; NaN gives 0.
std::int64_t saturate_i64(double v);

// Desktop pixels of a page rectangle: (page + inset) × scale + client origin.
struct ShotRect {
  double x = 0, y = 0, width = 0, height = 0;
};
ShotRect page_to_desktop(double scale, double client_x, double client_y, double inset_left, double inset_top, double x,
                         double y, double width, double height);

Result<std::string> capture_around_point(const std::filesystem::path& root, const std::string& name, std::int64_t x,
                                         std::int64_t y, std::int64_t w, std::int64_t h);
Result<std::string> take_preview_shot(const std::filesystem::path& root, std::string name, double x, double y,
                                      double width, double height);

}  // namespace pm
