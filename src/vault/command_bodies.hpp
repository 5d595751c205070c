#pragma once
// The bodies of the vault's commands, beside the vault (vault.cpp); commands.cpp names them in the
// folder's table.

#include "core/commands.hpp"

namespace pm {

// vault.cpp
Result<ojson> secret_set_command(Args& a);
Result<ojson> secret_present_command(Args& a);
Result<ojson> secret_clear_command(Args& a);

}  // namespace pm
