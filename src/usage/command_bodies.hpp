#pragma once
// The bodies of the usage folder's commands, each beside the work it does; commands.cpp names them
// in the folder's table.

#include "core/commands.hpp"

namespace pm {

// sessions.cpp
Result<ojson> sessions_list_command(Args& a);
Result<ojson> session_tail_command(Args& a);
Result<ojson> session_delete_command(Args& a);

// usage.cpp
Result<ojson> usage_read_command(Args& a);

// plan.cpp
Result<ojson> plan_read_command(Args& a);

}  // namespace pm
