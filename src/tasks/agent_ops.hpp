#pragma once
// The task operations behind the agent's MCP task tools. Unlike the page's commands they make
// ids and stamps themselves and apply the agent's rules: no "cadrage", goal and frontier only
// without a parent, `born` only when it names a task, declared domains only, three natures.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/result.hpp"
#include "tasks/task.hpp"

namespace pm {

struct Store;

// Each changing operation writes under the project's task lock and then sends "tasks://changed".
Result<Task> agent_task_create(const AppHandle& app, Store& store, const std::string& project_id,
                               const std::string& title, const std::optional<std::string>& request,
                               const std::optional<std::string>& parent, const std::optional<std::string>& born,
                               const std::vector<std::string>& domain, const std::optional<std::string>& nature,
                               const std::optional<std::string>& goal, const std::optional<std::string>& decisions,
                               const std::vector<std::string>& frontier);
Result<Task> agent_task_set_state(const AppHandle& app, Store& store, const std::string& project_id,
                                  const std::string& id, const std::string& state);
Result<Task> agent_task_set_result(const AppHandle& app, Store& store, const std::string& project_id,
                                   const std::string& id, const std::string& result,
                                   const std::optional<std::string>& notes, const std::vector<std::string>& checks);
// The first task in "en_cours": over `list_tasks`, the running task updated last.
std::optional<Task> running_task(const std::vector<Task>& tasks);

// The 14 digits of `stamp` ("%Y-%m-%dT%H:%M:%S"), moved on second by second while `taken` says
// the id is in use.
std::string next_free_task_id(const std::string& stamp, const std::function<bool(const std::string&)>& taken);

}  // namespace pm
