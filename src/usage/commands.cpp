// The commands of the usage folder: the agent's sessions, token usage and plan limits.

#include "core/commands.hpp"

#include "usage/command_bodies.hpp"
#include "usage/usage.hpp"

namespace pm {

void register_usage_commands(CommandTable& t) {
  // The agent's sessions (sessions.cpp).
  t.async("sessions_list", sessions_list_command);
  t.async("session_tail", session_tail_command);
  t.async("session_delete", session_delete_command);
  // Token usage (usage.cpp).
  t.async("usage_read", usage_read_command);
  // Plan limits (plan.cpp).
  t.async("plan_read", plan_read_command);
}

}  // namespace pm
