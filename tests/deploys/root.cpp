// The harness's program in the deploys tests: deployments, with the vault's, the projects' and
// processes' commands (the set-up's and exit's steps for them, in the program's order).
#include <chrono>
#include <memory>

#include "deploys/deploys.hpp"
#include "harness.hpp"
#include "processes/runs.hpp"
#include "processes/services.hpp"
#include "vault/vault.hpp"

namespace pm::test {

namespace {

CommandTable folder_commands() {
  CommandTable t;
  register_projects_commands(t);
  register_processes_commands(t);
  register_vault_commands(t);
  register_deploys_commands(t);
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
