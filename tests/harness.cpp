#include "harness.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "core/log.hpp"
#include "identity.hpp"

namespace pm::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "pm-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write access first: some tests make folders read-only.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path, ec);
}

TempEnv::TempEnv() {
  home = dir.path / "home";
  config_home = dir.path / "config";
  data_home = dir.path / "data";
  cache_home = dir.path / "cache";
  for (auto* p : {&home, &config_home, &data_home, &cache_home}) fs::create_directories(*p);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
}

bool FakeShell::window_exists(const std::string& label) {
  std::lock_guard lock(m);
  return windows.count(label) > 0;
}

bool FakeShell::focus_window(const std::string& label) {
  std::lock_guard lock(m);
  if (!windows.count(label)) return false;
  focused.push_back(label);
  return true;
}

Result<void> FakeShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(m);
  if (fail_create) return Err(*fail_create);
  windows[spec.label] = spec;
  return {};
}

Result<void> FakeShell::emit(const std::string* label, const std::string& event, const ojson& payload) {
  {
    std::lock_guard lock(m);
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

void FakeShell::clear_events() {
  std::lock_guard lock(m);
  recorded.clear();
}

bool FakeShell::wait_for_event(const std::string& name, int timeout_ms) {
  std::unique_lock lock(m);
  return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& e : recorded)
      if (e.name == name) return true;
    return false;
  });
}

std::optional<fs::path> FakeDialogs::pick_folder(const std::string& title) {
  std::lock_guard lock(m);
  titles.push_back(title);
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
  if (fail) return Err(*fail);
  return {};
}

Result<void> FakeOpener::reveal(const fs::path& path) {
  std::lock_guard lock(m);
  revealed.push_back(path);
  if (fail) return Err(*fail);
  return {};
}

std::string Harness::identity_folder() { return identity::kIdentifier; }

Harness::Harness(const std::function<void(const fs::path& config)>& before) {
  log::set_stdout(false);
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
  auto r = setup(app, SetupHooks{});
  if (!r.ok()) throw std::runtime_error("setup failed: " + r.error());
}

Harness::~Harness() {
  on_exit(app);
  log::close();
}

Result<ojson> Harness::call(const std::string& command, const json& args, const std::string& window, int timeout_ms) {
  auto promise = std::make_shared<std::promise<Result<ojson>>>();
  auto future = promise->get_future();
  Call c;
  c.command = command;
  c.payload = args;
  c.window_label = window;
  c.reply = [promise](Result<ojson> r) { promise->set_value(std::move(r)); };
  dispatch(command_table(), app, std::move(c));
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
  std::lock_guard lock(s.m);
  auto p = add_project_folder(s, folder.string());
  (void)save_projects_store(s);
  return p.id;
}

ProjectHarness::ProjectHarness() : root(h.env.dir.path / "shop"), id(h.add_project(root)) {}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace pm::test
