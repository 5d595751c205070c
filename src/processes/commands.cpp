// The commands of the services panel and of command runs: the services' file, output, status,
// start and stop, and the runs of one conversation.

#include "core/commands.hpp"

#include "processes/command_bodies.hpp"
#include "processes/services.hpp"

namespace pm {

void register_processes_commands(CommandTable& t) {
  // The services: their file, logs, status, start and stop (service_*.cpp).
  t.sync("services_read", services_read_command);
  t.sync("services_write", services_write_command);
  t.sync("service_logs", service_logs_command);
  t.sync("service_install_plan", service_install_plan_command);
  t.async("services_status", services_status_command);
  t.async("service_start", service_start_command);
  t.async("service_stop", service_stop_command);
  t.async("services_analyze", services_analyze_command);
  // Command runs (runs.cpp).
  t.sync("runs_list", runs_list_command);
  t.async("run_start", run_start_command);
}

}  // namespace pm
