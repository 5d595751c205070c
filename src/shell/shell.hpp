#pragma once
// The desktop shell on GTK 3 and WebKitGTK: frameless windows with one web view each, the
// carried page served on the `pm` scheme, the command bridge, events, the shell's own window
// commands, the window-state file and the automation mode for WebKitWebDriver.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/commands.hpp"
#include "core/context.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace pm::gtk {

inline constexpr const char* kScheme = "pm";
inline constexpr const char* kOrigin = "pm://localhost";

struct ShellOptions {
  bool automation = false;                // WebKitWebDriver may drive the program
  std::optional<fs::path> startup_probe;  // benchmarks: first-paint times are appended here
  // What the program hands the shell: the page's commands, and how to open a launcher window
  // (the driver asks for one per session).
  const CommandTable* commands = nullptr;
  std::function<Result<void>(const AppHandle&, const std::string& label)> open_launcher;
  std::string launcher_label = "launcher";
};

// "scheme://authority" of an address, or "" when it has none.
std::string origin_of(std::string_view uri);

struct WindowGeometry {
  int width = 0, height = 0, x = 0, y = 0;
  bool has_position = false;
  bool maximized = false;
};
// `.window-state.json`: per label, the size, the position and the maximised flag.
std::map<std::string, WindowGeometry> read_window_state(const fs::path& file);
// Writes only the labels whose windows can come back (`keeps_geometry`).
Result<void> write_window_state(const fs::path& file, const std::map<std::string, WindowGeometry>& state);
// A screen area in logical pixels: the work area of the monitor a window opens on.
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};
// The saved geometry made to fit `area`: never larger than it (nor smaller than the minimum, as
// far as the area allows), and moved so the whole window is on it. A window saved with no
// position keeps none when its size fits.
WindowGeometry fit_to_area(WindowGeometry g, const ScreenArea& area, int min_width, int min_height);
// Every label but an extra launcher's ("launcher-<ms>").
bool keeps_geometry(std::string_view label);
// The version of the web engine the shell runs on, "major.minor.micro".
std::string shell_version();

class GtkShell : public Shell {
 public:
  GtkShell(AppHandle app, AppContext context, ShellOptions options);
  ~GtkShell() override;

  bool window_exists(const std::string& label) override;
  std::optional<std::uint64_t> page_load(const std::string& label) override;
  bool focus_window(const std::string& label) override;
  Result<void> create_window(const WindowSpec& spec) override;
  Result<void> emit(const std::string* label, const std::string& event, const ojson& payload) override;
  void post_main(std::function<void()> job) override;
  std::optional<double> scale_factor(const std::string& window) override;
  std::optional<PixelSize> inner_size(const std::string& window) override;
  Result<PixelPoint> client_origin(const std::string& window) override;
  bool await_paint(const std::string& window, std::chrono::milliseconds limit) override;
  Result<void> close_window(const std::string& window) override;
  void on_window_event(const std::string& window, std::function<void(WindowEvent)> handler) override;
  Result<void> add_child_view(const std::string& window, const ChildViewSpec& spec) override;
  bool view_exists(const std::string& view) override;
  Result<void> place_view(const std::string& view, double x, double y, double width, double height) override;
  Result<void> show_view(const std::string& view) override;
  Result<void> hide_view(const std::string& view) override;
  Result<void> close_view(const std::string& view) override;
  Result<void> focus_view(const std::string& view) override;
  Result<void> navigate_view(const std::string& view, const std::string& url) override;
  Result<void> cancel_download(const std::string& view, const std::string& id) override;
  // Child views only: a window's own view runs only the program's page.
  Result<void> evaluate(const std::string& view, const std::string& script) override;

  // The origins whose pages get the bridge: the scheme's, and the development server's in a
  // development build.
  bool trusted_origin(std::string_view origin) const;
  // Called on the main thread when the last window has gone, or the page asked for a restart.
  std::function<void(bool restart)> on_quit;
  // Saves every open window's geometry (the exit event).
  void save_window_state();

  WebKitWebView* view_of(const std::string& label);  // any view by its label; main thread only; tests
  const AppContext& context() const { return context_; }

  struct Impl;

 private:
  AppHandle app_;
  AppContext context_;
  ShellOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pm::gtk
