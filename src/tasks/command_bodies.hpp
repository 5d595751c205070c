#pragma once
// The bodies of the captures' commands, kept beside the captures (captures.cpp); commands.cpp
// names them in the folder's table.

#include "core/commands.hpp"

namespace pm {

// captures.cpp
Result<ojson> capture_create_command(Args& a);
Result<ojson> captures_list_command(Args& a);
Result<ojson> capture_delete_command(Args& a);
Result<ojson> capture_shot_discard_command(Args& a);
Result<ojson> capture_shot_command(Args& a);

}  // namespace pm
