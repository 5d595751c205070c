// The harness's program in the processes tests: the services and command runs, with the projects'
// commands, the registry and the supervisor (the set-up's and exit's steps for them, in the
// program's order).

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
  return t;
}

}  // namespace

const HarnessRoot& harness_root() {
  static const CommandTable commands = folder_commands();
  static const HarnessRoot root{commands, set_up_supervised, stop_supervised};
  return root;
}

}  // namespace pm::test
