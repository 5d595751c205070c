// The harness's program in the voice tests: dictation, with the vault's, the projects' and
// processes' commands (the set-up's and exit's steps for them, in the program's order).

#include "harness.hpp"
#include "processes/runs.hpp"
#include "processes/services.hpp"
#include "supervised.hpp"
#include "vault/vault.hpp"
#include "voice/voice.hpp"

namespace pm::test {

namespace {

CommandTable folder_commands() {
  CommandTable t;
  register_projects_commands(t);
  register_processes_commands(t);
  register_vault_commands(t);
  register_voice_commands(t);
  return t;
}

}  // namespace

const HarnessRoot& harness_root() {
  static const CommandTable commands = folder_commands();
  static const HarnessRoot root{commands, set_up_supervised, stop_supervised};
  return root;
}

}  // namespace pm::test
