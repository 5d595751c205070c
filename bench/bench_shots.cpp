// A preview shot of 2000 × 1000 on a 2560 × 1440 screen (a private Xvfb painted with a noisy
// gradient), whole and by share: capture, cut-out and Lanczos3 resample, PNG encode. The floor
// is a bare XGetImage of the monitor on an open connection.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "images/images.hpp"
#include "platform/process.hpp"
#include "platform/screen.hpp"
#include "preview/shots.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace pm;

namespace {

// Starts a private X server, paints a fixed picture on its root window and times the steps of a
// preview shot against it, one by one and together. The benchmarks share one Screen, built on the
// first call of screen(), which also points DISPLAY at the new server. Each therefore calls
// screen() before its timed loop, both to keep the setup out of the figures and to have the
// display ready for the capture code.
constexpr int kW = 2560, kH = 1440;

struct Screen {
  pid_t pid = -1;
  Display* display = nullptr;
  fs::path dir;
  Screen() {
    // Tries displays :81 to :98, skipping those with a lock file. A server gets up to 200 tries 50
    // ms apart, about 10 s, to accept a connection; if it exits sooner, the next number is tried.
    for (int n = 81; n < 99 && !display; ++n) {
      std::string name = ":" + std::to_string(n);
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      proc::SpawnSpec spec;
      spec.program = "Xvfb";
      // The geometry repeats kW, kH and the depth of 24 used for the XImage below; they must
      // change together.
      spec.argv = {"Xvfb", name, "-screen", "0", "2560x1440x24", "-nolisten", "tcp"};
      spec.out = spec.err = proc::Output::Null;
      auto s = proc::spawn(spec);
      if (!s.ok()) break;
      pid = s->pid;
      for (int i = 0; i < 200 && !display && !proc::try_wait(pid); ++i) {
        display = XOpenDisplay(name.c_str());
        if (!display) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (display) ::setenv("DISPLAY", name.c_str(), 1);
    }
    if (!display) {
      std::fprintf(stderr, "no private Xvfb\n");
      std::exit(1);
    }
    // A page-like screen: flat panels, lines of "text", and one photo with noise, so the PNG
    // costs what a real page's would (a screen of pure noise is far dearer to compress).
    auto* data = static_cast<char*>(std::malloc(std::size_t(kW) * kH * 4));
    // The image takes over `data`, which XDestroyImage later frees, hence malloc. A stride of 0
    // lets Xlib work it out: 2560 pixels of 4 bytes, 10,240 per row.
    XImage* image = XCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, 0, data, kW, kH, 32, 0);
    std::mt19937 rng(7);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        unsigned long c = 0xf1f1f4;
        if (y < 78) c = 0x202024;
        bool photo = x >= 1400 && x < 2200 && y >= 300 && y < 800;
        if (photo) {
          // Red grows to the right and green downwards, each from 0 to 254; only blue is noisy,
          // 128 to 159. At x = 1800, y = 550, both red and green are 127.
          unsigned long r = (x - 1400) * 255 / 800, g = (y - 300) * 255 / 500, b = 128 + rng() % 32;
          c = (r << 16) | (g << 8) | b;
        } else if (y > 120 && (y % 24) < 12 && x > 80 && x < 1300 && ((x * 7 + y / 24 * 13) % 11) < 6) {
          // Text rows repeat every 24 pixels, the upper 12 inked. The modulus inks 6 of every 11
          // columns and y / 24 shifts the pattern from row to row: at y = 121, x = 81 gives 5
          // (ink) and x = 83 gives 8 (background).
          c = (rng() % 3 == 0) ? 0x303034 : 0x5a5a60;  // glyph strokes
        } else if (x > 1350 && x < 2400 && y > 900 && y < 1300) {
          c = 0xffffff;
        }
        XPutPixel(image, x, y, c);
      }
    GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
    XPutImage(display, DefaultRootWindow(display), gc, image, 0, 0, 0, 0, kW, kH);
    XFreeGC(display, gc);
    XDestroyImage(image);
    // Waits until the server has carried out the painting, since the captures come over other
    // connections.
    XSync(display, False);
    dir = fs::temp_directory_path() / ("pm-bench-shots-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  // Runs at program exit, as the object is a function-local static. The connection is closed
  // before its server is stopped, then the child is reaped.
  ~Screen() {
    fs::remove_all(dir);
    XCloseDisplay(display);
    ::kill(pid, SIGTERM);
    proc::wait_child(pid);
  }
};

Screen& screen() {
  static Screen s;
  return s;
}

// Opens a new session on each call, so BM_Share_Capture includes connecting and listing the
// monitors, which the bare floor does not.
Image monitor_picture() {
  auto session = ScreenSession::open();
  auto monitors = (*session)->monitors();
  auto pic = (*session)->capture(monitors->front());
  Image img;
  img.width = pic->width, img.height = pic->height, img.channels = 4, img.depth = 8;
  img.pixels = std::move(pic->pixels);
  return img;
}

void BM_Floor_BareXGetImage(benchmark::State& state) {
  Display* d = screen().display;
  for (auto _ : state) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, kW, kH, AllPlanes, ZPixmap);
    benchmark::DoNotOptimize(image->data);
    XDestroyImage(image);
  }
}

void BM_Share_Capture(benchmark::State& state) {
  screen();
  for (auto _ : state) benchmark::DoNotOptimize(monitor_picture().pixels.data());
}

void BM_Share_CutAndResample(benchmark::State& state) {
  screen();
  Image full = monitor_picture();
  for (auto _ : state) {
    Image cut = cut_shot(full, 0, 0, 300, 200, 2000 - 48, 1000 - 48);
    benchmark::DoNotOptimize(cut.pixels.data());
    // The expected size has the 2:1 shape of the full 2000 × 1000 shot; 1952 × 952 scaled to 1400
    // wide would be about 683 high.
    if (cut.width != 1400 || cut.height != 700) state.SkipWithError("unexpected size");
  }
}

void BM_Share_Encode(benchmark::State& state) {
  screen();
  Image shot = cut_shot(monitor_picture(), 0, 0, 300, 200, 2000 - 48, 1000 - 48);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = encode_png_best(shot)->size();
  state.counters["bytes"] = double(bytes);
}

// For comparison: the same picture at zlib's default level, as thumbnails are written.
void BM_Reference_EncodeDefaultLevel(benchmark::State& state) {
  screen();
  Image shot = cut_shot(monitor_picture(), 0, 0, 300, 200, 2000 - 48, 1000 - 48);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = encode_png(shot)->size();
  state.counters["bytes"] = double(bytes);
}

void BM_PreviewShot_Whole(benchmark::State& state) {
  auto& s = screen();
  int n = 0;
  for (auto _ : state) {
    auto r = take_preview_shot(s.dir, "shot" + std::to_string(n++), 300, 200, 2000 - 48, 1000 - 48);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
}

// One iteration per repetition makes each sample a single call, so the median is over 20 separate
// calls, not over averages.
#define PM_MEDIAN_OF_20 ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)

BENCHMARK(BM_Floor_BareXGetImage) PM_MEDIAN_OF_20;
BENCHMARK(BM_Share_Capture) PM_MEDIAN_OF_20;
BENCHMARK(BM_Share_CutAndResample) PM_MEDIAN_OF_20;
BENCHMARK(BM_Share_Encode) PM_MEDIAN_OF_20;
BENCHMARK(BM_Reference_EncodeDefaultLevel) PM_MEDIAN_OF_20;
BENCHMARK(BM_PreviewShot_Whole) PM_MEDIAN_OF_20;

}  // namespace

BENCHMARK_MAIN();
