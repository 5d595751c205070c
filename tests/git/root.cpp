// The harness's program in the git tests: git, with the projects' and processes' commands (the set-
// up's and exit's steps for them, in the program's order).

#include "git/git.hpp"
#include "harness.hpp"
#include "processes/runs.hpp"
#include "processes/services.hpp"
#include "supervised.hpp"

namespace pm::test {

namespace {

CommandTable folder_commands() {
  CommandTable t;
  register_projects_commands(t);
  register_processes_commands(t);
  register_git_commands(t);
  return t;
}

Result<void> set_up(const AppHandle& app) {
  TRY(set_up_supervised(app));
  app->manage(std::make_shared<GitRuns>());
  app->manage(std::make_shared<GitCaches>());
  return {};
}

}  // namespace

const HarnessRoot& harness_root() {
  static const CommandTable commands = folder_commands();
  static const HarnessRoot root{commands, set_up, stop_supervised};
  return root;
}

}  // namespace pm::test
