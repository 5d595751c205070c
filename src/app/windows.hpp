#pragma once
// The window registry (which window holds which project), the launcher and project windows,
// and the window commands of the page.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/result.hpp"
#include "core/window_registry.hpp"

namespace pm {

class CommandTable;

inline constexpr const char* kLauncherLabel = "launcher";
inline constexpr const char* kProjectLabelPrefix = "project:";

// 241,241,244 when the `theme` preference is exactly "light", else 14,14,14.
Rgb theme_background(const App& app);
// The page's language as the page itself picks it: the `language` preference (the page keeps
// it in step with its choice), else the locale's. "fr" or another language's code.
std::string page_language(const App& app);
// "pellow-marsk — projects" or, in French, "pellow-marsk — projets", as the page writes it.
std::string launcher_title(const App& app);
WindowSpec launcher_window_spec(const App& app, const std::string& label);
WindowSpec project_window_spec(const App& app, const std::string& project_id, const std::string& name);

// Drops the entries of windows that no longer exist; the caller holds the registry's lock.
void prune_window_registry(std::map<std::string, std::string>& held, const App& app);
// Another window than `caller` that holds the project.
std::optional<std::string> find_project_window(WindowRegistry& windows, const App& app, const std::string& id,
                                               const std::string& caller);
void claim_project_window(WindowRegistry& windows, const std::string& label, const std::string& id);
// Restores and focuses the window; false when there is none.
bool focus_existing_window(const App& app, const std::string& label);
// Brings the launcher with that label forward, or builds it.
Result<void> open_launcher_window(const AppHandle& app, const std::string& label);

// Every command of the folder: the windows', About's, the set-aside copies' and the updater's
// (commands.cpp).
void register_app_commands(CommandTable& table);

}  // namespace pm
