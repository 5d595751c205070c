#include "projects/prefs.hpp"

#include <mutex>

#include "core/commands.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "projects/project_paths.hpp"
#include "projects/projects.hpp"

namespace pm {
namespace {

std::mutex g_prefs_lock;

struct MapFile {
  std::map<std::string, std::string> map;
  // The file exists but cannot be read or understood: it is copied aside before a write.
  bool unreadable = false;
};

MapFile read_map_file(const fs::path& path) {
  MapFile out;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) out.unreadable = true;
    return out;
  }
  auto read = read_whole_file(path);
  if (!read.ok()) {
    out.unreadable = true;
    return out;
  }
  std::string text = read.release_value();
  if (!is_valid_utf8(text)) {
    out.unreadable = true;
    return out;
  }
  auto parsed = parse_strict(text);
  if (!parsed.ok()) {
    out.unreadable = true;
    return out;
  }
  auto map = as_string_map(*parsed);
  if (!map) {
    out.unreadable = true;
    return out;
  }
  out.map = std::move(*map);
  return out;
}

// Keeps a copy of a store we could not read before replacing it, so nothing is lost silently.
Result<void> set_aside(const fs::path& path) {
  fs::path bak = path;
  bak += ".bak";
  std::error_code ec;
  fs::copy_file(path, bak, fs::copy_options::overwrite_existing, ec);
  if (ec) return Err("cannot keep a copy of the unreadable " + path.filename().string() + ": " + ec.message());
  log::warn("app_lib",
            path.filename().string() + " was unreadable: copied to " + bak.string() + " before rewriting it");
  return {};
}

Result<std::string> serialise(const std::map<std::string, std::string>& m) {
  if (m.empty()) return std::string("{}");
  return to_pretty(string_map_json(m));
}

}  // namespace

ojson string_map_json(const std::map<std::string, std::string>& m) {
  ojson o = ojson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

std::optional<fs::path> prefs_path(const App& app) {
  auto folder = app.app_config_folder();
  if (!folder) return std::nullopt;
  return *folder / "prefs.json";
}

Prefs prefs_read(const App& app) {
  auto path = prefs_path(app);
  if (!path) return {};
  return read_map_file(*path).map;
}

std::string read_pref(const App& app, const std::string& key) {
  auto prefs = prefs_read(app);
  auto it = prefs.find(key);
  return it == prefs.end() ? std::string() : it->second;
}

Result<Prefs> prefs_write(const App& app, const std::string& key, const std::string& value) {
  std::lock_guard lock(g_prefs_lock);
  auto path = prefs_path(app);
  MapFile current = path ? read_map_file(*path) : MapFile{};
  Prefs prefs = current.map;
  std::string k = trim(key);
  if (k.empty()) return Err("empty key");
  std::string v = trim(value);
  if (v.empty())
    prefs.erase(k);
  else
    prefs[k] = v;
  if (!path) return Err("config folder not found");
  std::string text = TRY(serialise(prefs));
  if (current.unreadable) {
    auto kept = set_aside(*path);
    if (!kept.ok()) return Err("cannot write: " + kept.error());
  }
  auto w = write_atomic(*path, text);
  if (!w.ok()) return Err("cannot write: " + w.error());
  return prefs;
}

Result<fs::path> settings_path(Store& store, const std::string& project_id) {
  return project_data_file(store, project_id, "settings.json");
}

Settings settings_read(Store& store, const std::string& project_id) {
  auto path = settings_path(store, project_id);
  if (!path.ok()) return {};
  return read_map_file(*path).map;
}

std::string read_setting(Store& store, const std::string& project_id, const std::string& key) {
  auto s = settings_read(store, project_id);
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

std::string project_tasks_setting(const App& app, const std::string& project_id) {
  auto store = app.state<Store>();
  if (!store) return {};
  return trim(read_setting(*store, project_id, "tasks"));
}

Result<void> settings_write(const App& app, Store& store, const std::string& project_id, const std::string& key,
                            const std::string& value) {
  // Read-modify-write under one lock so two writes of one project never lose each other's change.
  static std::mutex settings_lock;
  std::lock_guard lock(settings_lock);
  auto path = settings_path(store, project_id);
  MapFile current = path.ok() ? read_map_file(*path) : MapFile{};
  Settings settings = current.map;
  std::string v = trim(value);
  bool tools_changed = false;
  if (key == "tasks") {
    auto it = settings.find(key);
    tools_changed = (it == settings.end() ? std::string() : it->second) != v;
  }
  if (v.empty())
    settings.erase(key);
  else
    settings[key] = v;
  if (!path.ok()) return path.release_error();
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return Err("cannot create: " + ec.message());
  std::string text = TRY(serialise(settings));
  if (current.unreadable) {
    auto kept = set_aside(*path);
    if (!kept.ok()) return Err("cannot write: " + kept.error());
  }
  auto w = write_atomic(*path, text);
  if (!w.ok()) return Err("cannot write: " + w.error());
  if (tools_changed) (void)app.emit("settings://tools", ojson(project_id));
  return {};
}

void register_prefs_commands(CommandTable& t) {
  t.sync("prefs_read", [](Args& a) -> Result<ojson> { return string_map_json(prefs_read(*a.app())); });
  t.sync("prefs_write", [](Args& a) -> Result<ojson> {
    auto key = TRY(a.str("key"));
    auto value = TRY(a.str("value"));
    return string_map_json(TRY(prefs_write(*a.app(), key, value)));
  });
  t.sync("settings_read", [](Args& a) -> Result<ojson> {
    auto store = TRY(a.state<Store>("store"));
    auto id = TRY(a.str("projectId"));
    return string_map_json(settings_read(*store, id));
  });
  t.sync("settings_write", [](Args& a) -> Result<ojson> {
    auto store = TRY(a.state<Store>("store"));
    auto id = TRY(a.str("projectId"));
    auto key = TRY(a.str("key"));
    auto value = TRY(a.str("value"));
    TRY(settings_write(*a.app(), *store, id, key, value));
    return ojson(nullptr);
  });
}

}  // namespace pm
