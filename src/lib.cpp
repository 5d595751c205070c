#include "lib.hpp"

#include "agent/acp.hpp"
#include "agent/oneshot.hpp"
#include "app/set_aside.hpp"
#include "app/updater.hpp"
#include "app/vigil.hpp"
#include "app/windows.hpp"
#include "core/log.hpp"
#include "core/ports/mcp_peers.hpp"
#include "core/ports/session_kinds.hpp"
#include "deploys/deploys.hpp"
#include "git/git.hpp"
#include "mcp/server.hpp"
#include "preview/windows.hpp"
#include "processes/services.hpp"
#include "projects/projects.hpp"
#include "tasks/start_offers.hpp"
#include "tasks/tasks.hpp"
#include "usage/usage.hpp"
#include "vault/vault.hpp"
#include "voice/voice.hpp"

namespace pm {

CommandTable make_command_table() {
  CommandTable t;
  t.fill("projects", register_projects_commands);
  t.fill("processes", register_processes_commands);
  t.fill("app", register_app_commands);
  t.fill("usage", register_usage_commands);
  t.fill("git", register_git_commands);
  t.fill("vault", register_vault_commands);
  t.fill("voice", register_voice_commands);
  t.fill("deploys", register_deploys_commands);
  t.fill("tasks", register_tasks_commands);
  t.fill("preview", register_preview_commands);
  t.fill("agent", register_agent_commands);
  t.fill("mcp", register_mcp_commands);
  return t;
}

const CommandTable& command_table() {
  static const CommandTable* table = new CommandTable(make_command_table());
  return *table;
}

Result<void> setup(const AppHandle& app, const SetupHooks& hooks) {
  // 1. Logging.
  auto data = app->local_data_folder();
  if (!data) return Err("local data folder not found");
  TRY(log::init(*data / "logs"));

  // Copies kept of unreadable stores reach the page from here on; earlier ones it asks for.
  announce_set_asides(app);

  // 2. The project registry.
  auto store = TRY(load_projects_store(*app));

  // 3. Shared states, in order: project store, window registry, agent state, supervisor, git's
  // runs and caches, usage's cache, preview windows, the tasks' start offers.
  app->manage(store);
  app->manage(std::make_shared<WindowRegistry>());
  setup_agent(app);
  app->manage(std::make_shared<Supervisor>());
  app->manage(std::make_shared<GitRuns>());
  app->manage(std::make_shared<GitCaches>());
  app->manage(std::make_shared<UsageCache>());
  app->manage(std::make_shared<PreviewState>());
  app->manage(std::make_shared<StartOffers>());
  app->manage(make_self_updater());
  // The ports: the interfaces in core/ through which a folder calls one above it (the MCP tools
  // reach the agent client and the preview windows so); each is answered by the folder named.
  app->manage<OneShotQuery>(make_oneshot_query());  // agent
  app->manage<SessionKinds>(make_session_kinds());  // agent
  app->manage<ForkPeer>(make_fork_peer());          // agent
  app->manage<PreviewPeer>(make_preview_peer());    // preview

  // 4. The MCP server, last: its tools reach every state above. It registers the last port,
  // `McpLink`, itself: the link is the running server.
  app->manage(TRY(start_mcp_server(app)));

  // 5. Panic log, then 6. the running marker (never stops the start-up).
  install_panic_log();
  if (auto previous = mark_running(*app)) log::warn("app_lib", previous_run_warning(*previous));

  // 7. The first launcher window.
  if (hooks.open_launcher) TRY(hooks.open_launcher(app));
  return {};
}

void on_exit(const AppHandle& app) {
  // No new tool call may start work once the exit has begun; held questions give up.
  if (auto mcp = app->state<McpServer>()) stop_mcp_server(*mcp);
  // Agents end first, then services, and the marker goes last.
  if (auto agents = app->state<acp::AcpState>()) acp::shutdown_all_agents(*agents);
  if (auto sup = app->state<Supervisor>()) {
    stop_all_services(*sup);
    // The output readers write their last lines to the log files as the pipes close.
    sup->wait_threads(std::chrono::milliseconds(500));
  }
  clear_running_mark(*app);
  // What the log held back in the last minute is told before the program goes.
  log::flush_counts();
}

}  // namespace pm
