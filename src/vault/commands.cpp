// The commands of the credential vault: a project's secrets, set, looked for and cleared.

#include "core/commands.hpp"

#include "vault/command_bodies.hpp"
#include "vault/vault.hpp"

namespace pm {

void register_vault_commands(CommandTable& t) {
  t.sync("secret_set", secret_set_command);
  t.sync("secret_present", secret_present_command);
  t.sync("secret_clear", secret_clear_command);
}

}  // namespace pm
