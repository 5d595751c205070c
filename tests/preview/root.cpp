// The harness's program in the preview tests: the preview windows, with the projects' commands (the
// set-up's and exit's steps for them, in the program's order).
#include "harness.hpp"
#include "preview/windows.hpp"

namespace pm::test {

namespace {

CommandTable folder_commands() {
  CommandTable t;
  register_projects_commands(t);
  register_preview_commands(t);
  return t;
}

Result<void> set_up(const AppHandle& app) {
  TRY(open_log_and_registry(app));
  app->manage(std::make_shared<PreviewState>());
  return {};
}

void shut_down(const AppHandle&) {}

}  // namespace

const HarnessRoot& harness_root() {
  static const CommandTable commands = folder_commands();
  static const HarnessRoot root{commands, set_up, shut_down};
  return root;
}

}  // namespace pm::test
