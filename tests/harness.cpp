/*
 * Stands in for the desktop shell, dialogs and opener with in-memory records, and boots an app on
 * top of them so that tests can send commands and check what was done. The harness hands its fakes
 * to the app before setup runs; a test then dispatches a command and blocks until the reply
 * arrives, while emitted events collect in a list it can read or wait on. Each fake guards its
 * records with its own mutex, and window and navigation handlers are called only after that mutex
 * is released, so they can call back into the shell.
 */
#include "harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "core/log.hpp"
#include "identity.hpp"
#include "projects/attachments.hpp"
#include "projects/avatar.hpp"
#include "projects/bookmarks.hpp"
#include "projects/documents.hpp"
#include "projects/envfiles.hpp"
#include "projects/icon.hpp"
#include "projects/prefs.hpp"

namespace pm::test {

bool FakeShell::window_exists(const std::string& label) {
  std::lock_guard lock(m);
  return windows.count(label) > 0;
}

std::optional<std::uint64_t> FakeShell::page_load(const std::string& label) {
  std::lock_guard lock(m);
  if (!windows.count(label)) return std::nullopt;
  auto it = page_loads.find(label);
  // An open window with no recorded load answers 0, while an unknown window answers nullopt, so
  // callers can tell the two apart.
  return it == page_loads.end() ? 0 : it->second;
}

bool FakeShell::focus_window(const std::string& label) {
  std::lock_guard lock(m);
  if (!windows.count(label)) return false;
  focused.push_back(label);
  return true;
}

Result<void> FakeShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(m);
  // An injected failure leaves no trace: no window, no view and no "create" entry in the call log.
  if (fail_create) return Err(*fail_create);
  windows[spec.label] = spec;
  // A size already known for the label wins over the spec: after resize("w", 800, 600), creating
  // "w" at 1024 by 768 still gives an inner size of 800 by 600. Closing a window keeps its size
  // too.
  if (!sizes.count(spec.label)) sizes[spec.label] = PixelSize{spec.width, spec.height};
  // The window's own page counts as a view, under the window's label when the spec names no other,
  // so child views cannot reuse that label.
  std::string view = spec.view_label.empty() ? spec.label : spec.view_label;
  FakeView v;
  v.window = spec.label;
  v.width = spec.width;
  v.height = spec.height;
  views[view] = v;
  calls.push_back("create " + spec.label);
  return {};
}

// Runs the job on the calling thread before returning, so its effects are visible at once; the job
// must not wait for anything the caller still holds.
void FakeShell::post_main(std::function<void()> job) { job(); }

std::optional<double> FakeShell::scale_factor(const std::string& window) {
  std::lock_guard lock(m);
  if (!windows.count(window)) return std::nullopt;
  auto it = scales.find(window);
  return it == scales.end() ? 1.0 : it->second;
}

std::optional<PixelSize> FakeShell::inner_size(const std::string& window) {
  std::lock_guard lock(m);
  if (!windows.count(window)) return std::nullopt;
  return sizes[window];
}

Result<PixelPoint> FakeShell::client_origin(const std::string& window) {
  std::lock_guard lock(m);
  if (!windows.count(window)) return Err("no window " + window);
  return origin;
}

Result<void> FakeShell::close_window(const std::string& window) {
  std::function<void(WindowEvent)> handler;
  {
    std::lock_guard lock(m);
    calls.push_back("close-window " + window);
    if (!windows.erase(window)) return Err("no window " + window);
    // The window takes its views with it. Erasing returns the next iterator, which keeps the loop
    // valid while entries disappear.
    for (auto it = views.begin(); it != views.end();)
      it = it->second.window == window ? views.erase(it) : std::next(it);
    if (auto h = handlers.find(window); h != handlers.end()) {
      // Moved out and erased, so Destroyed is delivered at most once per registration and a later
      // window with the same label starts without a handler.
      handler = std::move(h->second);
      handlers.erase(h);
    }
  }
  if (handler) handler(WindowEvent::Destroyed);
  return {};
}

void FakeShell::on_window_event(const std::string& window, std::function<void(WindowEvent)> handler) {
  std::lock_guard lock(m);
  handlers[window] = std::move(handler);
}

void FakeShell::resize(const std::string& window, double width, double height) {
  std::function<void(WindowEvent)> handler;
  {
    std::lock_guard lock(m);
    sizes[window] = PixelSize{width, height};
    // Copied rather than moved, because the handler stays registered for later resizes.
    if (auto h = handlers.find(window); h != handlers.end()) handler = h->second;
  }
  if (handler) handler(WindowEvent::Resized);
}

Result<void> FakeShell::add_child_view(const std::string& window, const ChildViewSpec& spec) {
  std::lock_guard lock(m);
  calls.push_back("add " + spec.label);
  if (!windows.count(window)) return Err("no window " + window);
  if (fail_add_view) return Err(*fail_add_view);
  // Views are keyed by label alone, so a label must be unique across all windows, not just within
  // this one.
  if (views.count(spec.label)) return Err("a web view with the label `" + spec.label + "` already exists");
  FakeView v;
  v.window = window;
  v.spec = spec;
  v.x = spec.x, v.y = spec.y, v.width = spec.width, v.height = spec.height;
  v.url = spec.url;
  views[spec.label] = v;
  return {};
}

bool FakeShell::view_exists(const std::string& view) {
  std::lock_guard lock(m);
  return views.count(view) > 0;
}

Result<void> FakeShell::place_view(const std::string& view, double x, double y, double width, double height) {
  std::lock_guard lock(m);
  calls.push_back(fmt::format("place {} {} {} {} {}", view, x, y, width, height));
  auto it = views.find(view);
  if (it == views.end()) return Err("no web view " + view);
  it->second.x = x, it->second.y = y, it->second.width = width, it->second.height = height;
  return {};
}

Result<void> FakeShell::show_view(const std::string& view) {
  std::lock_guard lock(m);
  calls.push_back("show " + view);
  auto it = views.find(view);
  if (it == views.end()) return Err("no web view " + view);
  it->second.visible = true;
  return {};
}

Result<void> FakeShell::hide_view(const std::string& view) {
  std::lock_guard lock(m);
  calls.push_back("hide " + view);
  auto it = views.find(view);
  if (it == views.end()) return Err("no web view " + view);
  it->second.visible = false;
  return {};
}

Result<void> FakeShell::close_view(const std::string& view) {
  std::lock_guard lock(m);
  calls.push_back("close " + view);
  if (!views.erase(view)) return Err("no web view " + view);
  return {};
}

Result<void> FakeShell::focus_view(const std::string& view) {
  std::lock_guard lock(m);
  calls.push_back("focus " + view);
  if (!views.count(view)) return Err("no web view " + view);
  return {};
}

Result<void> FakeShell::navigate_view(const std::string& view, const std::string& url) {
  std::function<bool(const std::string&)> handler;
  {
    std::lock_guard lock(m);
    calls.push_back("navigate " + view + " " + url);
    auto it = views.find(view);
    if (it == views.end()) return Err("no web view " + view);
    // Stored before the handler is asked, and its answer is dropped, so the view shows the new
    // address even when the handler returns false.
    it->second.url = url;
    handler = it->second.spec.on_navigation;
  }
  // A real view asks its handler as the navigation starts.
  if (handler) (void)handler(url);
  return {};
}

Result<void> FakeShell::evaluate(const std::string& view, const std::string& script) {
  std::lock_guard lock(m);
  calls.push_back("evaluate " + view);
  if (!views.count(view)) return Err("no web view " + view);
  // The script is only kept next to its view's label for tests to inspect; nothing runs it.
  evaluated.emplace_back(view, script);
  return {};
}

Result<void> FakeShell::cancel_download(const std::string& view, const std::string& id) {
  std::lock_guard lock(m);
  calls.push_back("cancel_download " + view + " " + id);
  if (!views.count(view)) return Err("no web view " + view);
  return {};
}

std::vector<std::string> FakeShell::calls_log() {
  std::lock_guard lock(m);
  return calls;
}

void FakeShell::clear_calls() {
  std::lock_guard lock(m);
  calls.clear();
}

Result<void> FakeShell::emit(const std::string* label, const std::string& event, const ojson& payload) {
  {
    std::lock_guard lock(m);
    // A null label is recorded as nullopt, which keeps an event without a target distinct from one
    // sent to a label.
    recorded.push_back(Event{label ? std::optional<std::string>(*label) : std::nullopt, event, payload});
  }
  cv.notify_all();
  return {};
}

std::vector<Event> FakeShell::events() {
  std::lock_guard lock(m);
  return recorded;
}

std::vector<Event> FakeShell::events_named(const std::string& name) {
  std::lock_guard lock(m);
  std::vector<Event> out;
  for (const auto& e : recorded)
    if (e.name == name) out.push_back(e);
  return out;
}

// Call this before triggering an action whose event is awaited, or an earlier event of the same
// name ends the wait at once.
void FakeShell::clear_events() {
  std::lock_guard lock(m);
  recorded.clear();
}

bool FakeShell::wait_for_event(const std::string& name, int timeout_ms) {
  std::unique_lock lock(m);
  // The condition is checked before sleeping, so an event recorded before the wait began also
  // counts. Other events wake the wait, which then goes on for the time left.
  return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& e : recorded)
      if (e.name == name) return true;
    return false;
  });
}

std::optional<fs::path> FakeDialogs::pick_folder(const std::string& title) {
  std::lock_guard lock(m);
  titles.push_back(title);
  // The prepared answer is not used up: each pick returns it again until the test changes it.
  return next_folder;
}

std::vector<fs::path> FakeDialogs::pick_files(const std::string& title, const std::optional<FileFilter>& filter, bool) {
  std::lock_guard lock(m);
  titles.push_back(title);
  filters.push_back(filter);
  return next_files;
}

Result<void> FakeOpener::open_url(const std::string& url) {
  std::lock_guard lock(m);
  urls.push_back(url);
  // Checked after recording, so the list also holds the attempts that failed.
  if (fail) return Err(*fail);
  return {};
}

Result<void> FakeOpener::reveal(const fs::path& path) {
  std::lock_guard lock(m);
  revealed.push_back(path);
  if (fail) return Err(*fail);
  return {};
}

Result<void> open_log_and_registry(const AppHandle& app, const std::function<void()>& between) {
  auto data = app->local_data_folder();
  if (!data) return Err("local data folder not found");
  TRY(log::init(*data / "logs"));
  // Runs with the log open but the registry not yet read, so whatever it changes on disk is there
  // for the load that follows.
  if (between) between();
  app->manage(TRY(load_projects_store(*app)));
  return {};
}

std::string Harness::identity_folder() { return identity::kIdentifier; }

Harness::Harness(const std::function<void(const fs::path& config)>& before) {
  log::set_stdout(false);
  // The hook gets an existing config folder and runs before setup, so the files it writes are
  // there when the app starts.
  if (before) {
    fs::create_directories(config_dir());
    before(config_dir());
  }
  AppFolders folders = resolve_folders();
  folders.resources = env.dir.path / "resources";  // each test ships its own agent adapter
  fs::create_directories(*folders.resources);
  app = std::make_shared<App>(std::move(folders));
  app->set_shell(&shell);
  app->set_dialogs(&dialogs);
  app->set_opener(&opener);
  auto r = harness_root().setup(app);
  if (!r.ok()) throw std::runtime_error("setup failed: " + r.error());
}

Harness::~Harness() {
  // The app exits first, while the log is still open to take what it writes on the way out.
  harness_root().exit(app);
  log::close();
}

Result<ojson> Harness::call(const std::string& command, const json& args, const std::string& window, int timeout_ms) {
  // Shared with the reply, which may come after this call has timed out and returned; the promise
  // must still exist then. A reply may be given once only, as a second set_value throws.
  auto promise = std::make_shared<std::promise<Result<ojson>>>();
  auto future = promise->get_future();
  Call c;
  c.command = command;
  c.payload = args;
  c.window_label = window;
  c.reply = [promise](Result<ojson> r) { promise->set_value(std::move(r)); };
  dispatch(harness_root().commands, app, std::move(c));
  // A timeout ends the wait, not the command, which may still run and change state afterwards.
  if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready)
    return Err("TIMEOUT waiting for " + command);
  return future.get();
}

std::string Harness::text(const std::string& command, const json& args) {
  auto r = call(command, args);
  return r.ok() ? r->dump() : "ERR: " + r.error();
}

std::string Harness::log_text() const { return read_file(log_file()); }

std::string Harness::add_project(const fs::path& folder) {
  fs::create_directories(folder);
  auto& s = store();
  // Held over adding, saving and reading the id, so no other holder of the lock sees the store
  // between these steps.
  std::lock_guard lock(s.m);
  auto p = add_project_folder(s, folder.string());
  (void)save_projects_store(s);
  return p.id;
}

// The root is built from the harness's temporary folder and the id from both, so the class must
// declare h, root and id in that order.
ProjectHarness::ProjectHarness() : root(h.env.dir.path / "shop"), id(h.add_project(root)) {}

}  // namespace pm::test
