#include "lib.hpp"

#include "about.hpp"
#include "log.hpp"
#include "prefs.hpp"
#include "projects.hpp"
#include "vigil.hpp"
#include "windows.hpp"

namespace pm {

const CommandTable& command_table() {
  static const CommandTable* table = [] {
    auto* t = new CommandTable();
    register_prefs_commands(*t);
    register_projects_commands(*t);
    register_windows_commands(*t);
    register_about_commands(*t);
    return t;
  }();
  return *table;
}

Result<void> setup(const AppHandle& app, const SetupHooks& hooks) {
  // 1. Logging.
  auto data = app->local_data_folder();
  if (!data) return Err("local data folder not found");
  TRY(log::init(*data / "logs"));

  // 2. The project registry.
  auto store = TRY(load_projects_store(*app));

  // 3. Shared states, in order: project store, window registry, agent state, supervisor.
  app->manage(store);
  app->manage(std::make_shared<WindowRegistry>());

  // 5. Panic log, then 6. the running marker (never stops the start-up).
  install_panic_log();
  if (auto previous = mark_running(*app)) log::warn("app_lib", previous_run_warning(*previous));

  // 7. The first launcher window.
  if (hooks.open_launcher) TRY(hooks.open_launcher(app));
  return {};
}

void on_exit(const AppHandle& app) {
  // Agents end first, then services, and the marker goes last.
  clear_running_mark(*app);
}

}  // namespace pm
