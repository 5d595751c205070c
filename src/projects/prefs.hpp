#pragma once
// Application preferences (`prefs.json`) and per-project settings (`settings.json`): flat maps
// of text to text, keys sorted, two-space indent, no final line feed.

#include <map>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/result.hpp"

namespace pm {

struct Store;

using Prefs = std::map<std::string, std::string>;
using Settings = std::map<std::string, std::string>;

// The text of `prefs.json` and `settings.json` and back.
Result<std::map<std::string, std::string>> parse_string_map(std::string_view text);
Result<std::string> string_map_text(const std::map<std::string, std::string>& map);

std::optional<fs::path> prefs_path(const App& app);
Prefs prefs_read(const App& app);
std::string read_pref(const App& app, const std::string& key);
Result<Prefs> prefs_write(const App& app, const std::string& key, const std::string& value);

Result<fs::path> settings_path(Store& store, const std::string& project_id);
Settings settings_read(Store& store, const std::string& project_id);
std::string read_setting(Store& store, const std::string& project_id, const std::string& key);
// The project's "tasks" setting, trimmed; empty when absent, unreadable or for an unknown project.
// Not lower-cased: only exactly "on" and "fork" enable anything.
std::string project_tasks_setting(const App& app, const std::string& project_id);
Result<void> settings_write(const App& app, Store& store, const std::string& project_id, const std::string& key,
                            const std::string& value);

ojson string_map_json(const std::map<std::string, std::string>& m);

}  // namespace pm
