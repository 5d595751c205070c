#pragma once
// The screens of the X11 desktop: the monitors XRandR reports and the picture of one of them.
// Each session has its own display connection, and an X error on it becomes an error value:
// Xlib's default handler would end the process.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace pm {

// A monitor's rectangle in desktop pixels.
struct MonitorRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// 8-bit RGBA, rows top to bottom without padding.
struct RgbaPicture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

class ScreenSession {
 public:
  // Opens its own connection to $DISPLAY; the error names what failed.
  static Result<std::unique_ptr<ScreenSession>> open();
  ~ScreenSession();
  ScreenSession(const ScreenSession&) = delete;
  ScreenSession& operator=(const ScreenSession&) = delete;

  // In XRandR's order; the whole screen as one monitor when XRandR lists none.
  Result<std::vector<MonitorRect>> monitors();
  // The whole monitor's picture (alpha 255).
  Result<RgbaPicture> capture(const MonitorRect& m);

  struct Impl;

 private:
  explicit ScreenSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pm
