#pragma once
// Calls any registered command by name with one JSON object of camelCase arguments, exactly as
// the page would, and records the events the back end emits. Every harness gets its own
// temporary HOME and XDG folders.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/commands.hpp"
#include "core/json.hpp"
#include "projects/projects.hpp"
#include "scratch.hpp"

namespace pm::test {

// The program a harness runs: the commands, set-up and exit sequences of the folders its test
// executable links. Each executable defines it once, in its folder's root.cpp; the whole
// program's is tests/program/root.cpp.
struct HarnessRoot {
  const CommandTable& commands;
  std::function<Result<void>(const AppHandle&)> setup;
  std::function<void(const AppHandle&)> exit;
};
const HarnessRoot& harness_root();

// The first steps every set-up shares, as the program takes them: the log, then the project
// registry as the shared state `Store`. `between` runs after the log is open.
Result<void> open_log_and_registry(const AppHandle& app, const std::function<void()>& between = {});

struct Event {
  std::optional<std::string> label;  // nullopt: sent to every window
  std::string name;
  ojson payload;
};

// A child web view as the fake shell keeps it.
struct FakeView {
  std::string window;
  ChildViewSpec spec;
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = true;
  std::string url;
};

class FakeShell : public Shell {
 public:
  bool window_exists(const std::string& label) override;
  std::optional<std::uint64_t> page_load(const std::string& label) override;
  bool focus_window(const std::string& label) override;
  Result<void> create_window(const WindowSpec& spec) override;
  Result<void> emit(const std::string* label, const std::string& event, const ojson& payload) override;

  void post_main(std::function<void()> job) override;
  std::optional<double> scale_factor(const std::string& window) override;
  std::optional<PixelSize> inner_size(const std::string& window) override;
  Result<PixelPoint> client_origin(const std::string& window) override;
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
  Result<void> evaluate(const std::string& view, const std::string& script) override;
  Result<void> cancel_download(const std::string& view, const std::string& id) override;

  // Resizes a window and tells its handler, as the user's drag would.
  void resize(const std::string& window, double width, double height);
  // Every call, one line each ("place tab1 0 78 1180 782"…), in order.
  std::vector<std::string> calls_log();
  void clear_calls();

  std::vector<Event> events();
  std::vector<Event> events_named(const std::string& name);
  void clear_events();
  // Waits until an event of that name has arrived (or the time runs out).
  bool wait_for_event(const std::string& name, int timeout_ms = 10000);

  std::mutex m;
  std::condition_variable cv;
  std::vector<Event> recorded;
  std::map<std::string, WindowSpec> windows;
  std::map<std::string, std::uint64_t> page_loads;  // a window's page number (0 when not set)
  std::vector<std::string> focused;
  std::optional<std::string> fail_create;  // the error create_window answers, when set

  std::map<std::string, FakeView> views;   // child views and windows' own views
  std::map<std::string, PixelSize> sizes;  // physical inner sizes (the WindowSpec's size when unset)
  std::map<std::string, double> scales;    // 1 when unset
  std::map<std::string, std::function<void(WindowEvent)>> handlers;
  std::vector<std::pair<std::string, std::string>> evaluated;  // view, script
  std::vector<std::string> calls;
  std::optional<std::string> fail_add_view;  // the error add_child_view answers, when set
  PixelPoint origin{0, 0};
};

class FakeDialogs : public Dialogs {
 public:
  std::optional<fs::path> pick_folder(const std::string& title) override;
  std::vector<fs::path> pick_files(const std::string& title, const std::optional<FileFilter>& filter,
                                   bool multiple) override;
  std::mutex m;
  std::vector<std::string> titles;                 // every dialog shown, in order
  std::vector<std::optional<FileFilter>> filters;  // the filter of each file dialog
  std::optional<fs::path> next_folder;             // nullopt: cancelled
  std::vector<fs::path> next_files;                // empty: cancelled
};

class FakeOpener : public Opener {
 public:
  Result<void> open_url(const std::string& url) override;
  Result<void> reveal(const fs::path& path) override;
  std::mutex m;
  std::vector<std::string> urls;
  std::vector<fs::path> revealed;
  std::optional<std::string> fail;  // the error both calls answer, when set
};

class Harness {
 public:
  // Runs the set-up sequence (without a launcher window) in a fresh environment. `before`
  // may seed files in the configuration folder first.
  explicit Harness(const std::function<void(const fs::path& config)>& before = {});
  ~Harness();

  // Calls a command and waits for its answer (asynchronous ones included).
  Result<ojson> call(const std::string& command, const json& args = json::object(),
                     const std::string& window = "launcher", int timeout_ms = 60000);
  // The answer's JSON text, or "ERR: <text>", for compact assertions.
  std::string text(const std::string& command, const json& args = json::object());

  Store& store() { return *app->state<Store>(); }
  fs::path config_dir() const { return env.config_home / identity_folder(); }
  fs::path data_dir() const { return env.data_home / identity_folder(); }
  fs::path log_file() const { return data_dir() / "logs" / "pellow-marsk.log"; }
  std::string log_text() const;
  // Registers a project folder (created when missing) and answers its id.
  std::string add_project(const fs::path& folder);

  static std::string identity_folder();

  TempEnv env;
  FakeShell shell;
  FakeDialogs dialogs;
  FakeOpener opener;
  AppHandle app;
};

// A harness with one registered project: the folder "shop" of its temporary tree.
struct ProjectHarness {
  ProjectHarness();
  Harness h;
  fs::path root;
  std::string id;
};

}  // namespace pm::test
