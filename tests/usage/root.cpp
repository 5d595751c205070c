// The harness's program in the usage tests: sessions, usage and plan limits, with the projects' and
// processes' commands (the set-up's and exit's steps for them, in the program's order).

#include <memory>

#include "harness.hpp"
#include "processes/runs.hpp"
#include "processes/services.hpp"
#include "supervised.hpp"
#include "usage/plan.hpp"
#include "usage/sessions.hpp"
#include "usage/usage.hpp"

namespace pm::test {

namespace {

CommandTable folder_commands() {
  CommandTable t;
  register_projects_commands(t);
  register_processes_commands(t);
  register_usage_commands(t);
  return t;
}

Result<void> set_up(const AppHandle& app) {
  TRY(set_up_supervised(app));
  app->manage(std::make_shared<UsageCache>());
  return {};
}

}  // namespace

const HarnessRoot& harness_root() {
  static const CommandTable commands = folder_commands();
  static const HarnessRoot root{commands, set_up, stop_supervised};
  return root;
}

}  // namespace pm::test
