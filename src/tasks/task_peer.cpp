// The task store as the MCP task tools reach it (`TaskPeer`).
#include "core/ports/mcp_peers.hpp"
#include "projects/projects.hpp"
#include "tasks/agent_ops.hpp"
#include "tasks/task.hpp"

namespace pm {

namespace {

// TRY hands this error back before a task function is called, so the code below it can dereference
// the store.
Result<std::shared_ptr<Store>> store_of(const AppHandle& app) {
  auto store = app->state<Store>();
  if (!store) return Err("le programme n'est pas prêt");
  return store;
}

// Taking the result by value lets a failure's error be moved out unchanged, while a success
// becomes the full JSON record. Single-task calls end here, so their answers have the same shape
// as the entries of `list`.
Result<ojson> as_json(Result<Task> task) {
  if (!task.ok()) return task.release_error();
  return task_to_json(*task);
}

// Holds no data of its own: the store is looked up again at each call, so the object can be
// created before the store is registered. The methods forward their arguments and leave checking
// and locking to the task functions.
class StoreTasks : public TaskPeer {
 public:
  Result<ojson> load(const AppHandle& app, const std::string& project, const std::string& id) override {
    auto store = TRY(store_of(app));
    return as_json(load_task(*store, project, id));
  }
  std::vector<ojson> list(const AppHandle& app, const std::string& project) override {
    std::vector<ojson> out;
    // The return type has no room for an error, so a missing store gives an empty list, the same
    // answer as an unknown project.
    if (auto store = app->state<Store>())
      for (const auto& t : list_tasks(*store, project)) out.push_back(task_to_json(t));
    return out;
  }
  Result<ojson> create(const AppHandle& app, const std::string& project, const AgentTaskDraft& d) override {
    auto store = TRY(store_of(app));
    return as_json(agent_task_create(app, *store, project, d.title, d.request, d.parent, d.born, d.domain, d.nature,
                                     d.goal, d.decisions, d.frontier));
  }
  Result<ojson> set_state(const AppHandle& app, const std::string& project, const std::string& id,
                          const std::string& state) override {
    auto store = TRY(store_of(app));
    return as_json(agent_task_set_state(app, *store, project, id, state));
  }
  Result<ojson> set_result(const AppHandle& app, const std::string& project, const std::string& id,
                           const std::string& result, const std::string& notes,
                           const std::vector<std::string>& checks) override {
    auto store = TRY(store_of(app));
    return as_json(agent_task_set_result(app, *store, project, id, result, notes, checks));
  }
};

}  // namespace

std::shared_ptr<TaskPeer> make_task_peer() { return std::make_shared<StoreTasks>(); }

}  // namespace pm
