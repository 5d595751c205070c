// The pacing of a page's layer posts: allowances that refill at a steady rate.

#include "preview/pacing.hpp"

#include <algorithm>

namespace pm {

namespace {

constexpr double kPostsPerSecond = 40, kPostsAtOnce = 40;
constexpr double kBytesPerSecond = 256 * 1024, kBytesAtOnce = 256 * 1024;
constexpr double kTabsPerSecond = 2, kTabsAtOnce = 5;

// Credits the time since `at` and moves `at` to `now`, so no interval counts twice. With 10 posts
// left, half a second at 40 per second gives 30; two seconds would give 90, capped at 40.
double refill(double left, double at_once, double per_second, std::chrono::steady_clock::time_point& at,
              std::chrono::steady_clock::time_point now) {
  std::chrono::duration<double> waited = now - at;
  at = now;
  return std::min(at_once, left + waited.count() * per_second);
}

}  // namespace

bool LayerPaces::post_allowed(const std::string& tab_id, std::size_t bytes) {
  std::lock_guard lock(m_);
  auto& pace = paces_[tab_id];
  auto now = std::chrono::steady_clock::now();
  if (pace.fresh) pace = Pace{false, kPostsAtOnce, kBytesAtOnce, kTabsAtOnce, now, now};
  // Posts and bytes share one timestamp, which the first refill advances. Without this copy the
  // byte refill would see no elapsed time and gain nothing.
  auto at = pace.posts_at;
  pace.posts_left = refill(pace.posts_left, kPostsAtOnce, kPostsPerSecond, pace.posts_at, now);
  pace.bytes_left = refill(pace.bytes_left, kBytesAtOnce, kBytesPerSecond, at, now);
  // Both balances are checked before either is charged, so a refused post uses up no allowance.
  if (pace.posts_left < 1 || pace.bytes_left < static_cast<double>(bytes)) return false;
  pace.posts_left -= 1;
  pace.bytes_left -= static_cast<double>(bytes);
  return true;
}

bool LayerPaces::tab_allowed(const std::string& tab_id) {
  std::lock_guard lock(m_);
  auto& pace = paces_[tab_id];
  pace.tabs_left = refill(pace.tabs_left, kTabsAtOnce, kTabsPerSecond, pace.tabs_at, std::chrono::steady_clock::now());
  if (pace.tabs_left < 1) return false;
  pace.tabs_left -= 1;
  return true;
}

}  // namespace pm
