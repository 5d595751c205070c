// The harness's program in the processes tests: the services and command runs, with the projects'
// commands, the registry and the supervisor (the set-up's and exit's steps for them, in the
// program's order).
#include <chrono>
#include <memory>

#include "harness.hpp"
#include "processes/runs.hpp"
#include "processes/services.hpp"

namespace pm::test {

namespace {

CommandTable folder_commands() {
  CommandTable t;
  register_projects_commands(t);
  register_processes_commands(t);
  return t;
}

Result<void> set_up(const AppHandle& app) {
  TRY(open_log_and_registry(app));
  app->manage(std::make_shared<Supervisor>());
  return {};
}

void shut_down(const AppHandle& app) {
  if (auto sup = app->state<Supervisor>()) {
    stop_all_services(*sup);
    sup->wait_threads(std::chrono::milliseconds(500));
  }
}

}  // namespace

const HarnessRoot& harness_root() {
  static const CommandTable commands = folder_commands();
  static const HarnessRoot root{commands, set_up, shut_down};
  return root;
}

}  // namespace pm::test
