#pragma once
// What the MCP tools ask of the agent client, the task store and the preview windows. The
// composition root fills these at set-up; an empty entry answers kPeerUnavailable.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace pm {

// The child conversation a fork recorded.
struct ForkChild {
  std::string id;
  std::string title;  // trimmed
};

// The values `task_create` hands the store; absent optional texts stay absent.
struct AgentTaskDraft {
  std::string title;
  std::optional<std::string> request, parent, born, nature, goal, decisions;
  std::vector<std::string> domain, frontier;
};

struct McpPeers {
  // Conversations (agent client).
  // The `parent` of the conversation, or "" when it has none or is not listed; never fails.
  std::function<std::string(const AppHandle&, const std::string& project_id, const std::string& conversation_id)>
      find_conversation;
  std::function<Result<ForkChild>(const AppHandle&, const std::string& project_id, const std::string& source_id,
                                  const std::string& title)>
      create_fork_conversation;
  std::function<Result<void>(const AppHandle&, const std::string& project_id, const std::string& source_id,
                             const std::string& child_id)>
      prepare_fork_session;

  // Tasks (task store). A task travels as its JSON record, members in the record's order.
  std::function<Result<ojson>(const AppHandle&, const std::string& project_id, const std::string& id)> load_task;
  // Newest `updated` first; never fails.
  std::function<std::vector<ojson>(const AppHandle&, const std::string& project_id)> list_tasks;
  std::function<Result<ojson>(const AppHandle&, const std::string& project_id, const AgentTaskDraft& draft)>
      agent_task_create;
  std::function<Result<ojson>(const AppHandle&, const std::string& project_id, const std::string& id,
                              const std::string& state)>
      agent_task_set_state;
  std::function<Result<ojson>(const AppHandle&, const std::string& project_id, const std::string& id,
                              const std::string& result, const std::string& notes,
                              const std::vector<std::string>& checks)>
      agent_task_set_result;

  // Preview windows: adds a tab for `url` to the window `label`. Called from a request thread;
  // the implementation moves the work to the main thread, checks that the window shows exactly
  // `project_id`, and returns without waiting.
  std::function<void(const AppHandle&, const std::string& label, const std::string& url, const std::string& project_id,
                     const std::optional<std::string>& tab, bool focus)>
      open_tab_from_page;
  // Sets the title of the tab `tab` of the window `label` (a missing tab changes nothing).
  std::function<void(const AppHandle&, const std::string& label, const std::string& tab, const std::string& title)>
      set_tab_title;
};

// Fills the task entries with the project's task store.
void use_task_store(McpPeers& peers);

inline constexpr const char* kPeerUnavailable = "fonction indisponible dans cette version du programme";

}  // namespace pm
