#pragma once
// Names of the program's own threads, as debuggers, `top -H` and crash reports show them.

#include <string_view>

namespace pm {

// Names the calling thread. The system keeps the first 15 bytes; a failure leaves the name as
// it was (a name is a help for reading, never needed for running).
void name_this_thread(std::string_view name);

}  // namespace pm
