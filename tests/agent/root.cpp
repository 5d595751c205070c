// The harness's program in the agent tests: the agent client and the ports it answers, with the
// commands of every folder it links (the set-up's and exit's steps for them, in the program's
// order).
#include <memory>

#include "agent/acp.hpp"
#include "agent/oneshot.hpp"
#include "core/ports/mcp_peers.hpp"
#include "core/ports/session_kinds.hpp"
#include "harness.hpp"
#include "processes/runs.hpp"
#include "processes/services.hpp"
#include "supervised.hpp"
#include "tasks/captures.hpp"
#include "tasks/start_offers.hpp"
#include "tasks/tasks.hpp"
#include "usage/plan.hpp"
#include "usage/sessions.hpp"
#include "usage/usage.hpp"

namespace pm::test {

namespace {

CommandTable folder_commands() {
  CommandTable t;
  register_projects_commands(t);
  register_processes_commands(t);
  register_usage_commands(t);
  register_tasks_commands(t);
  register_agent_commands(t);
  return t;
}

Result<void> set_up(const AppHandle& app) {
  TRY(open_log_and_registry(app));
  setup_agent(app);
  app->manage(std::make_shared<Supervisor>());
  app->manage(std::make_shared<StartOffers>());
  app->manage(std::make_shared<UsageCache>());
  app->manage<OneShotQuery>(make_oneshot_query());
  app->manage<SessionKinds>(make_session_kinds());
  app->manage<ForkPeer>(make_fork_peer());
  return {};
}

void shut_down(const AppHandle& app) {
  if (auto agents = app->state<acp::AcpState>()) acp::shutdown_all_agents(*agents);
  stop_supervised(app);
}

}  // namespace

const HarnessRoot& harness_root() {
  static const CommandTable commands = folder_commands();
  static const HarnessRoot root{commands, set_up, shut_down};
  return root;
}

}  // namespace pm::test
