/*
 * Reads and writes two kinds of flat text maps, one for the application and one for each project,
 * through a JsonStore for each kind and one shared codec. Reads never report an error: a missing
 * folder, an unknown project or an unreadable file gives an empty map. Writes trim the value and
 * treat an empty one as a removal, so absent and empty mean the same to readers. The commands at
 * the end only unpack arguments and turn maps into JSON.
 */
#include "projects/prefs.hpp"

#include "core/commands.hpp"
#include "core/text.hpp"
#include "platform/json_store.hpp"
#include "projects/command_bodies.hpp"
#include "projects/project_paths.hpp"
#include "projects/projects.hpp"

namespace pm {
namespace {

// Decoder and encoder together, so that both files keep one format.
const Codec<std::map<std::string, std::string>> kMapCodec{parse_string_map, string_map_text};

// An unreadable file reads as empty, and is copied aside before the first write replaces it.
// Preferences are read at start-up (the window's title and background, the page's first
// question): an unreadable prefs.json is set aside as soon as it is read, so that the window
// tells of the copy instead of passing for a first start.
JsonStore& prefs_files() {
  static JsonStore store;
  return store;
}
// The folder of a settings file may not exist yet, as project_data_file creates nothing; hence
// makes_folder, which the preferences store does without.
JsonStore& settings_files() {
  static JsonStore store({}, /*makes_folder=*/true);
  return store;
}

}  // namespace

// A single value that is not a string makes the whole text an error; no partial map is returned.
Result<std::map<std::string, std::string>> parse_string_map(std::string_view text) {
  auto map = as_string_map(TRY(parse_strict(text)));
  if (!map) return Err("expected a map of strings");
  return std::move(*map);
}

Result<std::string> string_map_text(const std::map<std::string, std::string>& m) {
  if (m.empty()) return std::string("{}");
  return to_pretty(string_map_json(m));
}

ojson string_map_json(const std::map<std::string, std::string>& m) {
  // An explicit object, because a default ojson is null and an empty map would reach the page as
  // null instead of {}.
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
  return prefs_files().read_keeping(*path, kMapCodec.decode).value;
}

// Looks the key up as given, whereas prefs_write stores it trimmed: a value written under " theme
// " is found under "theme".
std::string read_pref(const App& app, const std::string& key) {
  auto prefs = prefs_read(app);
  auto it = prefs.find(key);
  return it == prefs.end() ? std::string() : it->second;
}

// Returns the whole map after the change, which the command passes on to the page.
Result<Prefs> prefs_write(const App& app, const std::string& key, const std::string& value) {
  std::string k = trim(key);
  if (k.empty()) return Err("empty key");
  auto path = prefs_path(app);
  if (!path) return Err("config folder not found");
  std::string v = trim(value);
  return prefs_files().change<Prefs>(*path, kMapCodec, [&](Prefs& prefs) -> Result<void> {
    // A value of spaces only was trimmed to nothing and removes the key; removing an absent key is
    // not an error.
    if (v.empty())
      prefs.erase(k);
    else
      prefs[k] = v;
    return {};
  });
}

Result<fs::path> settings_path(Store& store, const std::string& project_id) {
  return project_data_file(store, project_id, "settings.json");
}

// An unknown project and a data path that leads outside the project both end here as empty
// settings; settings_write reports them as errors.
Settings settings_read(Store& store, const std::string& project_id) {
  auto path = settings_path(store, project_id);
  if (!path.ok()) return {};
  return settings_files().read_keeping(*path, kMapCodec.decode).value;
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
  auto path = TRY(settings_path(store, project_id));
  std::string v = trim(value);
  bool tools_changed = false;
  TRY(settings_files().change<Settings>(path, kMapCodec, [&](Settings& settings) -> Result<void> {
    // Compared inside the change, against the very value being replaced. An absent key counts as
    // empty: writing "  " over nothing or "on" over "on" is no change, while "on" to "fork" is
    // one.
    if (key == "tasks") {
      auto it = settings.find(key);
      tools_changed = (it == settings.end() ? std::string() : it->second) != v;
    }
    if (v.empty())
      settings.erase(key);
    else
      settings[key] = v;
    return {};
  }));
  // Reached only when the write succeeded, so listeners that read the setting again find the new
  // value. A failed emit does not fail the write.
  if (tools_changed) (void)app.emit("settings://tools", ojson(project_id));
  return {};
}

Result<ojson> prefs_read_command(Args& a) { return string_map_json(prefs_read(*a.app())); }

Result<ojson> prefs_write_command(Args& a) {
  auto key = TRY(a.str("key"));
  auto value = TRY(a.str("value"));
  return string_map_json(TRY(prefs_write(*a.app(), key, value)));
}

Result<ojson> settings_read_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  return string_map_json(settings_read(*store, id));
}

Result<ojson> settings_write_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto key = TRY(a.str("key"));
  auto value = TRY(a.str("value"));
  TRY(settings_write(*a.app(), *store, id, key, value));
  // Answers null, unlike the preferences command, which returns the updated map.
  return ojson(nullptr);
}

}  // namespace pm
