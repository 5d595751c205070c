/*
 * Reads the X11 desktop through a private display connection per session and turns X errors into
 * error values. A Guard swaps in the process-wide error handler around the Xlib calls of
 * `monitors` and `capture`; its destructor waits for the server, so an error is in the session's
 * `error` string by the time the caller looks at it. The handler state is shared by the whole
 * process, so one mutex lets a single session work at a time. Pixels leave as tightly packed RGBA,
 * whatever the visual's layout.
 */
#include "platform/screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace pm {

namespace {

// Xlib has one error handler per process. While a session works, ours is in place: errors on
// a session's own connection are recorded, any other connection's go to the handler that was
// there before (GDK's, in the program).
std::mutex g_handler_m;
std::set<Display*> g_ours;            // under g_handler_m
std::string* g_last_error = nullptr;  // the working session's slot, under g_handler_m
XErrorHandler g_previous = nullptr;

// Takes no lock itself: it can run inside the XSync of ~Guard, on the thread that already holds
// g_handler_m, and that mutex is not recursive.
int on_x_error(Display* display, XErrorEvent* event) {
  if (g_ours.count(display)) {
    char text[256] = {0};
    XGetErrorText(display, event->error_code, text, sizeof text);
    // Keeps the first error only, since later ones are often consequences of it.
    if (g_last_error && g_last_error->empty())
      *g_last_error = std::string(text) + " (request " + std::to_string(event->request_code) + ")";
    return 0;
  }
  return g_previous ? g_previous(display, event) : 0;
}

// Holds our handler for one piece of work on one session.
class Guard {
 public:
  Guard(Display* display, std::string& slot) : lock_(g_handler_m) {
    g_ours.insert(display);
    slot.clear();
    g_last_error = &slot;
    g_previous = XSetErrorHandler(on_x_error);
    display_ = display;
  }
  ~Guard() {
    // X errors arrive asynchronously. The round trip brings in those of the requests already sent
    // while our handler is still installed; restoring first would hand them to the previous one.
    // `lock_` is released after this body, so the globals are reset under the mutex.
    XSync(display_, False);
    XSetErrorHandler(g_previous);
    g_previous = nullptr;
    g_last_error = nullptr;
    g_ours.erase(display_);
  }

 private:
  std::lock_guard<std::mutex> lock_;
  Display* display_ = nullptr;
};

// Position of the mask's lowest set bit: 0xf800 gives 11. An empty mask gives 0 rather than
// looping for ever.
int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++s;
  return s;
}

}  // namespace

struct ScreenSession::Impl {
  Display* display = nullptr;
  std::string error;
  ~Impl() {
    if (display) XCloseDisplay(display);
  }
};

ScreenSession::ScreenSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because the unique_ptr has to delete it.
ScreenSession::~ScreenSession() = default;

Result<std::unique_ptr<ScreenSession>> ScreenSession::open() {
  const char* name = std::getenv("DISPLAY");
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(nullptr);
  if (!impl->display)
    return Err(std::string("cannot open the display ") + (name && *name ? name : "(DISPLAY is not set)"));
  return std::unique_ptr<ScreenSession>(new ScreenSession(std::move(impl)));
}

Result<std::vector<MonitorRect>> ScreenSession::monitors() {
  Display* d = impl_->display;
  std::vector<MonitorRect> out;
  {
    Guard guard(d, impl_->error);
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(d, &event_base, &error_base)) {
      int count = 0;
      XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
      // A negative size is clamped to 0 before the cast, which would turn -1 into 4294967295.
      for (int i = 0; list && i < count; ++i)
        out.push_back({list[i].x, list[i].y, static_cast<std::uint32_t>(std::max(list[i].width, 0)),
                       static_cast<std::uint32_t>(std::max(list[i].height, 0))});
      if (list) XRRFreeMonitors(list);
    }
  }
  // Read only after the Guard's block has closed, because its XSync may still add an error.
  if (!impl_->error.empty()) return Err(impl_->error);
  if (out.empty()) {
    Screen* s = DefaultScreenOfDisplay(d);
    out.push_back({0, 0, static_cast<std::uint32_t>(WidthOfScreen(s)), static_cast<std::uint32_t>(HeightOfScreen(s))});
  }
  return out;
}

Result<RgbaPicture> ScreenSession::capture(const MonitorRect& m) {
  Display* d = impl_->display;
  if (m.width == 0 || m.height == 0) return Err("empty monitor");
  XImage* image = nullptr;
  {
    Guard guard(d, impl_->error);
    image = XGetImage(d, DefaultRootWindow(d), m.x, m.y, m.width, m.height, AllPlanes, ZPixmap);
  }
  if (!image) return Err(impl_->error.empty() ? std::string("the X server gave no picture") : impl_->error);
  RgbaPicture out;
  out.width = static_cast<std::uint32_t>(image->width);
  out.height = static_cast<std::uint32_t>(image->height);
  out.pixels.resize(std::size_t(out.width) * out.height * 4);
  std::uint8_t* dst = out.pixels.data();
  // In this layout the pixel 0x112233 lies in memory as 33 22 11 and an unused byte, so swapping
  // bytes 0 and 2 gives RGB.
  bool bgrx = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
              image->blue_mask == 0xff && image->byte_order == LSBFirst;
  if (bgrx) {
    for (std::uint32_t y = 0; y < out.height; ++y) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(image->data) + std::size_t(y) * image->bytes_per_line;
      for (std::uint32_t x = 0; x < out.width; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    }
  } else {
    // Any other visual: slower, through Xlib's own pixel reader.
    int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask), bs = shift_of(image->blue_mask);
    // Stretches a channel of any width to 0..255. With mask 0xf800 and shift 11, max is 31, so a
    // channel value of 16 becomes 16 * 255 / 31 = 131, and 31 becomes 255. A missing channel (mask
    // 0) gives 0 instead of dividing by zero.
    auto scale = [](unsigned long v, unsigned long mask, int shift) -> std::uint8_t {
      unsigned long max = mask >> shift;
      return max ? static_cast<std::uint8_t>(((v & mask) >> shift) * 255 / max) : 0;
    };
    for (std::uint32_t y = 0; y < out.height; ++y)
      for (std::uint32_t x = 0; x < out.width; ++x, dst += 4) {
        unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
        dst[0] = scale(p, image->red_mask, rs);
        dst[1] = scale(p, image->green_mask, gs);
        dst[2] = scale(p, image->blue_mask, bs);
        dst[3] = 255;
      }
  }
  XDestroyImage(image);
  return out;
}

}  // namespace pm
