/*
 * Decides which window shows which project and builds the windows the shell creates. A registry
 * shared by the commands maps a window label to the project id it holds, guarded by its mutex.
 * Opening a project first looks for another window holding it and focuses that one; otherwise the
 * folder is checked, the project is touched in the store and the window claims it. Releasing drops
 * the claim, and entries whose window has gone are pruned at each lookup.
 */
#include "app/windows.hpp"

#include <cstdlib>

#include "app/command_bodies.hpp"
#include "core/commands.hpp"
#include "core/log.hpp"
#include "projects/prefs.hpp"
#include "projects/projects.hpp"

namespace pm {

Rgb theme_background(const App& app) {
  // Any other value, an unset preference included, gives the dark background.
  if (read_pref(app, "theme") == "light") return Rgb{241, 241, 244};
  return Rgb{14, 14, 14};
}

std::string page_language(const App& app) {
  auto chosen = read_pref(app, "language");
  if (!chosen.empty()) return chosen;
  // No choice yet: the page goes by the web view's language, which the locale gives.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // The first variable that is set and not empty decides alone, and only its first two letters
    // count: "fr_CA.UTF-8" gives "fr", while LANGUAGE="en:fr" gives "en" even if LANG is French.
    if (v && *v) return std::string(v).rfind("fr", 0) == 0 ? "fr" : "en";
  }
  return "en";
}

std::string launcher_title(const App& app) {
  return page_language(app) == "fr" ? "pellow-marsk — projets" : "pellow-marsk — projects";
}

WindowSpec launcher_window_spec(const App& app, const std::string& label) {
  WindowSpec s;
  s.label = label;
  s.title = launcher_title(app);
  s.width = 860;
  s.height = 660;
  s.min_width = 520;
  s.min_height = 400;
  s.background = theme_background(app);
  return s;
}

WindowSpec project_window_spec(const App& app, const std::string& project_id, const std::string& name) {
  WindowSpec s;
  // Derived from the project id, so opening the same project again yields the same label and can
  // find the window already made for it.
  s.label = kProjectLabelPrefix + project_id;
  s.title = name + " — pellow-marsk";
  s.width = 1280;
  s.height = 820;
  s.min_width = 900;
  s.min_height = 560;
  s.background = theme_background(app);
  return s;
}

// The caller must hold the registry's mutex, since this erases from the map. Without a shell no
// window can exist, so every entry goes.
void prune_window_registry(std::map<std::string, std::string>& held, const App& app) {
  Shell* shell = app.shell();
  for (auto it = held.begin(); it != held.end();) {
    if (!shell || !shell->window_exists(it->first))
      it = held.erase(it);
    else
      ++it;
  }
}

// The caller's own label is skipped, so a window that reopens the project it already holds is not
// sent to itself. The label is returned by value and the lock ends here, before the caller focuses
// anything.
std::optional<std::string> find_project_window(WindowRegistry& windows, const App& app, const std::string& id,
                                               const std::string& caller) {
  std::lock_guard lock(windows.m);
  prune_window_registry(windows.held, app);
  for (const auto& [label, project] : windows.held)
    if (project == id && label != caller) return label;
  return std::nullopt;
}

// A window holds one project at a time: a new claim under the same label replaces the former one.
void claim_project_window(WindowRegistry& windows, const std::string& label, const std::string& id) {
  std::lock_guard lock(windows.m);
  windows.held[label] = id;
}

bool focus_existing_window(const App& app, const std::string& label) {
  Shell* shell = app.shell();
  return shell && shell->focus_window(label);
}

// A folder that is gone (deleted, or on a drive not mounted) is not made again empty: the
// user would find an empty workspace where their project was.
Result<void> require_folder(const Project& project) {
  std::error_code ec;
  if (!fs::is_directory(fs::path(project.path), ec)) return Err("folder not found: " + project.path);
  return {};
}

Result<void> open_launcher_window(const AppHandle& app, const std::string& label) {
  if (focus_existing_window(*app, label)) return {};
  if (!app->shell()) return Err("no window shell");
  return app->shell()->create_window(launcher_window_spec(*app, label));
}

Result<ojson> open_project_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto windows = TRY(a.state<WindowRegistry>("windows"));
  auto id = TRY(a.str("id"));
  auto current = TRY(a.str("currentLabel"));
  if (auto other = find_project_window(*windows, *a.app(), id, current)) {
    // If the other window cannot be focused, the project opens here instead.
    if (focus_existing_window(*a.app(), *other)) {
      ojson r = ojson::object();
      r["focusedElsewhere"] = true;
      r["project"] = nullptr;
      return r;
    }
  }
  // Checked before the touch, so a project whose folder is gone is refused with the store
  // untouched. An unknown id passes this line and gets its error below.
  if (auto known = find_project(*store, id)) TRY(require_folder(*known));
  touch_project(*store, id);
  // Looked up again so that the answer carries the project as it stands after the touch.
  auto project = find_project(*store, id);
  if (!project) return unknown_project_in_french(id);
  claim_project_window(*windows, current, id);
  ojson r = ojson::object();
  r["focusedElsewhere"] = false;
  r["project"] = project_to_json(*project);
  return r;
}

Result<ojson> open_project_in_new_window_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto windows = TRY(a.state<WindowRegistry>("windows"));
  auto id = TRY(a.str("id"));
  auto current = TRY(a.str("currentLabel"));
  if (auto other = find_project_window(*windows, *a.app(), id, current))
    if (focus_existing_window(*a.app(), *other)) return ojson(nullptr);
  auto project = find_project(*store, id);
  if (!project) return unknown_project_in_french(id);
  TRY(require_folder(*project));
  touch_project(*store, id);
  auto spec = project_window_spec(*a.app(), id, project->name);
  // The registry can miss this window: one that released its project is still open under the
  // label, and the caller's own window was skipped above. Focusing it avoids creating a second
  // window with the same label.
  if (focus_existing_window(*a.app(), spec.label)) return ojson(nullptr);
  if (!a.app()->shell()) return Err("no window shell");
  TRY(a.app()->shell()->create_window(spec));
  // Reached only once the window exists; a claim made earlier could be pruned by another lookup,
  // which drops labels without a window.
  claim_project_window(*windows, spec.label, id);
  return ojson(nullptr);
}

Result<ojson> release_project_command(Args& a) {
  auto windows = TRY(a.state<WindowRegistry>("windows"));
  auto current = TRY(a.str("currentLabel"));
  std::lock_guard lock(windows->m);
  windows->held.erase(current);
  return ojson(nullptr);
}

Result<ojson> new_window_command(Args& a) {
  // The time in milliseconds sets each launcher's label apart; a label already in use would focus
  // that window instead of opening a new one.
  TRY(open_launcher_window(a.app(), std::string(kLauncherLabel) + "-" + std::to_string(now_ms())));
  return ojson(nullptr);
}

Result<ojson> report_boot_error_command(Args& a) {
  auto label = TRY(a.str("label"));
  auto message = TRY(a.str("message"));
  if (log::enabled(log::Level::Error)) log::error("app_lib::windows", "[webview " + label + "] " + message);
  return ojson(nullptr);
}

}  // namespace pm
