#pragma once
// The application handle: folders, the shared state objects, events, and the desktop shell's
// services (windows, dialogs, opener) as the back end sees them. The platform layer fills the
// shell side; tests give doubles.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace pm {

namespace fs = std::filesystem;

struct Rgb {
  std::uint8_t r, g, b;
};

struct WindowSpec {
  std::string label;
  std::string title;
  std::string query;  // appended to index.html, without "?"
  double width = 0, height = 0, min_width = 0, min_height = 0;
  Rgb background{14, 14, 14};
  // The label of the window's own web view (the one with the bridge); the window's label when
  // empty.
  std::string view_label;
  bool centred = false;
};

// A download a page started from the person's press, once they chose where it goes: what the
// preview window shows of it as it comes.
struct DownloadReport {
  std::string id;  // the shell's own, unique while the program runs
  std::string name;
  std::string path;                       // where the file goes
  bool in_downloads = false;              // that is the desktop's Downloads folder
  std::uint64_t received = 0, total = 0;  // bytes; a total of 0 is not known
  std::string state;                      // "running", "done", "failed", "cancelled"
};

// A web view laid over a window's own, showing a page from outside: it gets no bridge, no
// program scheme, and the browser profile of `data_folder`.
struct ChildViewSpec {
  std::string label;
  std::string url;
  double x = 0, y = 0, width = 1, height = 1;  // logical pixels
  std::optional<fs::path> data_folder;         // the shell's default profile when absent
  // Runs at the start of every main-frame document in a script world of its own, out of the
  // page's reach; `evaluate` runs there too.
  std::string script;
  // Runs at the start of every main-frame document among the page's own scripts.
  std::string page_script;
  // Called on the main thread with each text that `script` posts to the handler "pm_layer".
  std::function<void(const std::string& message)> on_layer_message;
  // Called on the main thread each time the main frame's address changes (a navigation as it
  // starts, a redirect, an in-page move); its answer is not used yet.
  std::function<bool(const std::string& address)> on_navigation;
  // Called on the main thread when the main frame's page could not be loaded, with its address
  // and the kind of failure ("refused", "host", "timeout", "tls", "other"); the view then shows an
  // empty page instead of the web view's own error page.
  std::function<void(const std::string& address, const std::string& kind)> on_load_failed;
  // Called on the main thread as a download of the view goes: chosen, its progress (a few times
  // a second at most), and its end. Nothing more is reported once the view is closed.
  std::function<void(const DownloadReport& report)> on_download;
};

enum class WindowEvent { Resized, ScaleChanged, Destroyed };

// Physical pixels of a window's inner area.
struct PixelSize {
  double width = 0, height = 0;
};
struct PixelPoint {
  std::int32_t x = 0, y = 0;
};

// Window work of the shell. Implementations post to the GTK main thread and wait.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual bool window_exists(const std::string& label) = 0;
  // The number of the page a window's own view shows now, raised by each load and reload, so
  // that what a page took on can be told apart from what the next page there holds; nothing
  // when no such window exists. Safe from any thread.
  virtual std::optional<std::uint64_t> page_load(const std::string& label) {
    return window_exists(label) ? std::optional<std::uint64_t>(0) : std::nullopt;
  }
  // Leaves the minimised state and takes the focus; false when there is no such window.
  virtual bool focus_window(const std::string& label) = 0;
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  // Sends an event to every web view of the program, or to the one of `label`.
  virtual Result<void> emit(const std::string* label, const std::string& event, const ojson& payload) = 0;

  // Runs `job` on the main thread later; never waits.
  virtual void post_main(std::function<void()> job) { job(); }
  // Physical pixels per logical pixel; nothing when the window is unknown.
  virtual std::optional<double> scale_factor(const std::string& window) {
    (void)window;
    return std::nullopt;
  }
  virtual std::optional<PixelSize> inner_size(const std::string& window) {
    (void)window;
    return std::nullopt;
  }
  // The inner area's top-left corner in desktop pixels.
  virtual Result<PixelPoint> client_origin(const std::string& window) { return Err("no window " + window); }
  // Waits, off the main thread, until the window has painted what its views hold now and the
  // display has taken it (at most `limit`); false when no paint came in time.
  virtual bool await_paint(const std::string& window, std::chrono::milliseconds limit) {
    (void)window, (void)limit;
    return true;
  }
  virtual Result<void> close_window(const std::string& window) { return Err("no window " + window); }
  // One handler per window, called on the main thread; it goes with the window.
  virtual void on_window_event(const std::string& window, std::function<void(WindowEvent)> handler) {
    (void)window, (void)handler;
  }

  // Child web views, found by their own label.
  virtual Result<void> add_child_view(const std::string& window, const ChildViewSpec& spec) {
    (void)spec;
    return Err("no window " + window);
  }
  virtual bool view_exists(const std::string& view) {
    (void)view;
    return false;
  }
  virtual Result<void> place_view(const std::string& view, double x, double y, double width, double height) {
    (void)x, (void)y, (void)width, (void)height;
    return Err("no web view " + view);
  }
  virtual Result<void> show_view(const std::string& view) { return Err("no web view " + view); }
  virtual Result<void> hide_view(const std::string& view) { return Err("no web view " + view); }
  virtual Result<void> close_view(const std::string& view) { return Err("no web view " + view); }
  virtual Result<void> focus_view(const std::string& view) { return Err("no web view " + view); }
  virtual Result<void> navigate_view(const std::string& view, const std::string& url) {
    (void)url;
    return Err("no web view " + view);
  }
  // Stops a download of the view under way; its partial file goes.
  virtual Result<void> cancel_download(const std::string& view, const std::string& id) {
    (void)id;
    return Err("no web view " + view);
  }
  // Hands the script to the page; its value is not read.
  virtual Result<void> evaluate(const std::string& view, const std::string& script) {
    (void)script;
    return Err("no web view " + view);
  }
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Native dialogs; a cancelled dialog answers nothing.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<fs::path> pick_folder(const std::string& title) = 0;
  virtual std::vector<fs::path> pick_files(const std::string& title, const std::optional<FileFilter>& filter,
                                           bool multiple) = 0;
  // A message with one button; returns once it is closed.
  virtual void message(const std::string& title, const std::string& text) { (void)title, (void)text; }
  // A question answered by OK (true) or Cancel (false, also when dismissed).
  virtual bool confirm(const std::string& title, const std::string& text) {
    (void)title, (void)text;
    return false;
  }
};

// Opening links and files with the desktop's default application.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual Result<void> reveal(const fs::path& path) = 0;
};

struct AppFolders {
  std::optional<fs::path> config;  // $XDG_CONFIG_HOME/<identifier>
  std::optional<fs::path> data;    // $XDG_DATA_HOME/<identifier>
  std::optional<fs::path> home;
  std::optional<fs::path> resources;  // the program's own files (the executable's folder)
  std::optional<fs::path> cache;      // $XDG_CACHE_HOME/<identifier>: what can be rebuilt
};

// Resolves the folders from the environment (HOME and XDG variables; empty counts as unset).
AppFolders resolve_folders();

class App : public std::enable_shared_from_this<App> {
 public:
  explicit App(AppFolders folders) : folders_(std::move(folders)) {}

  // The configuration folder, created with its parents; nothing when it cannot be resolved.
  std::optional<fs::path> app_config_folder() const;
  // The local data folder (logs, browser profiles); created with its parents.
  std::optional<fs::path> local_data_folder() const;
  std::optional<fs::path> home_folder() const { return folders_.home; }
  // The cache folder (indexes that can be rebuilt at any time); created with its parents.
  std::optional<fs::path> cache_folder() const;
  // Files shipped with the program (the agent adapter under `vendor`); nothing when unknown.
  std::optional<fs::path> resource_folder() const { return folders_.resources; }

  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(m_);
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(m_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  Result<void> emit(const std::string& event, const ojson& payload) const;
  Result<void> emit_to(const std::string& label, const std::string& event, const ojson& payload) const;

  Shell* shell() const { return shell_; }
  Dialogs* dialogs() const { return dialogs_; }
  Opener* opener() const { return opener_; }
  void set_shell(Shell* s) { shell_ = s; }
  void set_dialogs(Dialogs* d) { dialogs_ = d; }
  void set_opener(Opener* o) { opener_ = o; }

 private:
  AppFolders folders_;
  mutable std::mutex m_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  Shell* shell_ = nullptr;
  Dialogs* dialogs_ = nullptr;
  Opener* opener_ = nullptr;
};

using AppHandle = std::shared_ptr<App>;

// Milliseconds since 1970 (0 before it).
std::int64_t now_ms();
// Whole seconds since 1970 (0 before it).
std::int64_t now_secs();
// The local wall-clock time now, "%Y-%m-%dT%H:%M:%S" (no offset). Stamps of one time zone
// compare as texts in time order.
std::string now_stamp();

}  // namespace pm
