// The harness's program in the tasks tests: the task board and captures, with the projects' and
// processes' commands (the set-up's and exit's steps for them, in the program's order).

#include "harness.hpp"
#include "processes/runs.hpp"
#include "processes/services.hpp"
#include "supervised.hpp"
#include "tasks/captures.hpp"
#include "tasks/start_offers.hpp"
#include "tasks/tasks.hpp"

namespace pm::test {

namespace {

CommandTable folder_commands() {
  CommandTable t;
  register_projects_commands(t);
  register_processes_commands(t);
  register_tasks_commands(t);
  return t;
}

Result<void> set_up(const AppHandle& app) {
  TRY(set_up_supervised(app));
  app->manage(std::make_shared<StartOffers>());
  return {};
}

}  // namespace

const HarnessRoot& harness_root() {
  static const CommandTable commands = folder_commands();
  static const HarnessRoot root{commands, set_up, stop_supervised};
  return root;
}

}  // namespace pm::test
