// The harness's program in the app tests: the window registry, about, the updater and the kept
// copies, with the projects' commands, the panic log and the running marker (the set-up's and
// exit's steps for them, in the program's order).
#include <memory>

#include "app/about.hpp"
#include "app/set_aside.hpp"
#include "app/updater.hpp"
#include "app/vigil.hpp"
#include "app/windows.hpp"
#include "core/log.hpp"
#include "harness.hpp"

namespace pm::test {

namespace {

CommandTable folder_commands() {
  CommandTable t;
  register_projects_commands(t);
  register_app_commands(t);
  return t;
}

Result<void> set_up(const AppHandle& app) {
  TRY(open_log_and_registry(app, [&] { announce_set_asides(app); }));
  app->manage(std::make_shared<WindowRegistry>());
  app->manage(make_self_updater());
  install_panic_log();
  if (auto previous = mark_running(*app)) log::warn("app_lib", previous_run_warning(*previous));
  return {};
}

void shut_down(const AppHandle& app) { clear_running_mark(*app); }

}  // namespace

const HarnessRoot& harness_root() {
  static const CommandTable commands = folder_commands();
  static const HarnessRoot root{commands, set_up, shut_down};
  return root;
}

}  // namespace pm::test
