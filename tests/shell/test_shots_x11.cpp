// Shots through X11 on a private Xvfb whose root window is painted so that each pixel's colour
// says where it is: every cut-out is checked pixel by pixel.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "harness.hpp"
#include "images/images.hpp"
#include "platform/process.hpp"
#include "preview/shots.hpp"

// Xlib last: its macros (None, Bool, Status…) break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#undef None
#undef Bool
#undef Status

using namespace pm;
using namespace pm::test;

namespace {

constexpr int kWidth = 800, kHeight = 600;

std::uint32_t colour_at(int x, int y) {
  std::uint32_t r = x & 255, g = ((x >> 8) & 15) | (((y >> 8) & 15) << 4), b = y & 255;
  return (r << 16) | (g << 8) | b;
}

// A private X server for the life of the object; DISPLAY points at it meanwhile.
class PrivateX {
 public:
  PrivateX() {
    for (int n = 71; n < 99 && !display; ++n) {
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      name = ":" + std::to_string(n);
      proc::SpawnSpec spec;
      spec.program = "Xvfb";
      spec.argv = {"Xvfb",      name, "-screen", "0", std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
                   "-nolisten", "tcp"};
      spec.out = proc::Output::Null;
      spec.err = proc::Output::Null;
      auto s = proc::spawn(spec);
      if (!s.ok()) return;
      pid = s->pid;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!display && std::chrono::steady_clock::now() < end) {
        if (proc::try_wait(pid)) break;  // that number was taken after all
        display = XOpenDisplay(name.c_str());
        if (!display) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!display) {
        ::kill(pid, SIGTERM);
        proc::wait_child(pid);
        pid = -1;
      }
    }
    if (!display) return;
    if (const char* d = std::getenv("DISPLAY")) previous = d;
    ::setenv("DISPLAY", name.c_str(), 1);
    paint();
  }
  ~PrivateX() {
    if (previous)
      ::setenv("DISPLAY", previous->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
    if (display) XCloseDisplay(display);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      proc::wait_child(pid);
    }
  }

  void paint() {
    Window root = DefaultRootWindow(display);
    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    auto* data = static_cast<char*>(std::malloc(std::size_t(kWidth) * kHeight * 4));
    XImage* image = XCreateImage(display, visual, 24, ZPixmap, 0, data, kWidth, kHeight, 32, 0);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) XPutPixel(image, x, y, colour_at(x, y));
    GC gc = XCreateGC(display, root, 0, nullptr);
    XPutImage(display, root, gc, image, 0, 0, 0, 0, kWidth, kHeight);
    XFreeGC(display, gc);
    XDestroyImage(image);
    XSync(display, False);
  }

  void set_monitor(const char* monitor, int x, int y, int w, int h) {
    XRRMonitorInfo* m = XRRAllocateMonitor(display, 0);
    m->name = XInternAtom(display, monitor, False);
    m->x = x, m->y = y, m->width = w, m->height = h;
    m->mwidth = w / 4, m->mheight = h / 4;
    XRRSetMonitor(display, DefaultRootWindow(display), m);
    XRRFreeMonitors(m);
    XSync(display, False);
  }
  void delete_monitor(const char* monitor) {
    XRRDeleteMonitor(display, DefaultRootWindow(display), XInternAtom(display, monitor, False));
    XSync(display, False);
  }

  std::string name;
  Display* display = nullptr;
  pid_t pid = -1;
  std::optional<std::string> previous;
};

// The shot's pixels against the root's: the cut-out starts at (left, top) of the desktop.
void expect_cut(const fs::path& root, const Result<std::string>& shot, int left, int top, std::uint32_t width,
                std::uint32_t height) {
  ASSERT_TRUE(shot.ok()) << shot.error();
  auto img = decode_picture_file(root / ".pellow-marsk" / *shot, PictureFormat::Png);
  ASSERT_TRUE(img.ok()) << img.error();
  ASSERT_EQ(img->channels, 4);
  ASSERT_EQ(img->width, width);
  ASSERT_EQ(img->height, height);
  int wrong = 0;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto* p = &img->pixels[(std::size_t(y) * width + x) * 4];
      std::uint32_t got = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
      if (got != colour_at(left + int(x), top + int(y)) || p[3] != 255) ++wrong;
    }
  EXPECT_EQ(wrong, 0) << "cut at " << left << "," << top;
}

}  // namespace

TEST(ShotsX11, CutOutsOfOneMonitor) {
  PrivateX x;
  ASSERT_TRUE(x.display) << "no private Xvfb";
  TempDir dir;
  int n = 0;
  auto shot = [&](double sx, double sy, double w, double h) {
    return take_preview_shot(dir.path, "s" + std::to_string(++n), sx, sy, w, h);
  };
  expect_cut(dir.path, shot(100, 50, 10, 20), 76, 26, 58, 68);
  expect_cut(dir.path, shot(10, 5, 10, 10), 0, 0, 44, 39);               // clamped at left and top
  expect_cut(dir.path, shot(790, 590, 100, 100), 766, 566, 34, 34);      // past the right edge
  expect_cut(dir.path, shot(0, 0, 5000, 5000), 0, 0, kWidth, kHeight);   // larger: the whole monitor
  expect_cut(dir.path, shot(799, 599, 1e300, 1e300), 775, 575, 25, 25);  // saturating arithmetic
  EXPECT_EQ(shot(10, 10, 0.9, 10).error(), "rectangle vide");
  EXPECT_EQ(shot(10, 10, 10, -3).error(), "rectangle vide");
  EXPECT_EQ(shot(800, 10, 10, 10).error(), "no screen contains this point");
  EXPECT_EQ(shot(-1, 10, 10, 10).error(), "no screen contains this point");

  // The stamp's name: never replaced, no temporary file left.
  auto first = take_preview_shot(dir.path, "2026-12-16T18-30-05-", 10, 10, 10, 10);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "captures/2026-12-16T18-30-05.png");
  auto before = read_file(dir.path / ".pellow-marsk" / *first);
  auto second = take_preview_shot(dir.path, "2026-12-16T18-30-05", 200, 200, 10, 10);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "captures/2026-12-16T18-30-05-2.png");
  EXPECT_EQ(read_file(dir.path / ".pellow-marsk" / *first), before);
  for (const auto& e : fs::directory_iterator(dir.path / ".pellow-marsk" / "captures"))
    EXPECT_EQ(e.path().extension(), ".png") << e.path();
}

TEST(ShotsX11, TwoMonitorsAndAnXError) {
  PrivateX x;
  ASSERT_TRUE(x.display) << "no private Xvfb";
  x.set_monitor("LEFT", 0, 0, 300, kHeight);
  x.set_monitor("RIGHT", 300, 0, 500, kHeight);
  TempDir dir;
  auto monitors = ScreenSession::open();
  ASSERT_TRUE(monitors.ok());
  auto list = (*monitors)->monitors();
  ASSERT_TRUE(list.ok());
  // The left one's width as x falls on the right one: its picture starts at its own corner.
  expect_cut(dir.path, take_preview_shot(dir.path, "a", 300, 100, 10, 10), 300, 76, 34, 58);
  // Crossing the edge: cut at the left one's edge.
  expect_cut(dir.path, take_preview_shot(dir.path, "b", 280, 100, 100, 10), 256, 76, 44, 58);

  // A monitor reaching past the screen: the X error is an answer, and the program goes on.
  x.delete_monitor("RIGHT");
  x.set_monitor("WIDE", 300, 0, 900, kHeight);
  auto failed = take_preview_shot(dir.path, "c", 400, 100, 10, 10);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("capture impossible : ", 0), 0u) << failed.error();
  expect_cut(dir.path, take_preview_shot(dir.path, "d", 100, 100, 10, 10), 76, 76, 58, 58);
}

TEST(ShotsX11, NoDisplay) {
  std::optional<std::string> previous;
  if (const char* d = std::getenv("DISPLAY")) previous = d;
  // Through the local socket only: ":N" alone may fall back to TCP port 6000+N, where a test's
  // own server can be listening and never answer the X handshake.
  ::setenv("DISPLAY", "unix:98765", 1);
  TempDir dir;
  auto r = take_preview_shot(dir.path, "x", 1, 1, 10, 10);
  if (previous)
    ::setenv("DISPLAY", previous->c_str(), 1);
  else
    ::unsetenv("DISPLAY");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unreadable screens: cannot open the display unix:98765");
}
