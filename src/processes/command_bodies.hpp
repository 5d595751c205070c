#pragma once
// The bodies of the services' and the runs' commands, each beside the work it does; commands.cpp
// names them in the folder's table.

#include "core/commands.hpp"

namespace pm {

// service_file.cpp
Result<ojson> services_read_command(Args& a);
Result<ojson> services_write_command(Args& a);
// service_output.cpp
Result<ojson> service_logs_command(Args& a);
// service_plans.cpp
Result<ojson> service_install_plan_command(Args& a);
// service_status.cpp
Result<ojson> services_status_command(Args& a);
// service_start.cpp
Result<ojson> service_start_command(Args& a);
Result<ojson> service_stop_command(Args& a);
// service_analysis.cpp
Result<ojson> services_analyze_command(Args& a);

// runs.cpp
Result<ojson> runs_list_command(Args& a);
Result<ojson> run_start_command(Args& a);

}  // namespace pm
