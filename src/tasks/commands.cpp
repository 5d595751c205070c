/*
 * Takes the task commands from the app's callers, changes or reads the task files and answers in
 * JSON. A handler first reads its arguments, and `TRY` returns at the first bad one, before a lock
 * is taken or a file touched. The `task_set_*` and `task_toggle_check` handlers only describe
 * their change and leave the rest to `change_task`. Commands that write task files here keep one
 * order: lock the project's tasks, load or check, write, unlock, send the change event.
 * `register_tasks_commands` ties the handlers to their names, together with those of the captures.
 */
#include "core/commands.hpp"

#include <functional>
#include <unordered_set>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "projects/projects.hpp"
#include "tasks/command_bodies.hpp"
#include "tasks/situation.hpp"
#include "tasks/start_offers.hpp"
#include "tasks/tasks.hpp"

namespace pm {

namespace {

// One read, change and write of a task under the project's task lock, then the event.
Result<ojson> change_task(Args& a, const std::function<void(Task&)>& change) {
  auto store = TRY(a.state<Store>("store"));
  auto project_id = TRY(a.str("projectId"));
  auto id = TRY(a.str("id"));
  // Locked before the load: two commands changing different fields of one task could otherwise
  // both start from the same file, and the second write would drop the first one's change.
  auto lock = lock_project_tasks(project_id);
  Task t = TRY(load_task(*store, project_id, id));
  change(t);
  // A failed write returns here, so the event goes out only after the file was rendered.
  TRY(render_task_file(*store, project_id, t));
  // Released before the event, so whatever the event sets off does not run while this command
  // still holds the lock.
  lock.unlock();
  emit_tasks_changed(*a.app());
  return task_to_json(t);
}

Result<ojson> task_create_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto project_id = TRY(a.str("projectId"));
  auto title = TRY(a.str("title"));
  auto stamp = TRY(a.str("stamp"));
  auto id = TRY(a.str("id"));
  auto request = TRY(a.opt_str("request"));
  auto parent = TRY(a.opt_str("parent"));
  auto capture = TRY(a.opt_str("capture"));
  auto shot = TRY(a.opt_str("shot"));
  // A title of white space alone is refused before the lock is taken.
  std::string trimmed = trim(title);
  if (trimmed.empty()) return Err("empty task");
  Task t;
  t.id = id;
  t.title = task_title_from(trimmed);
  t.created = stamp;
  t.updated = stamp;
  std::string req = request ? trim(*request) : std::string();
  // The request falls back to the whole trimmed title: "  Fix login  " with a missing or blank
  // request stores "Fix login". `task_title_from` applies to the title alone, so the fallback
  // keeps the text as it was typed.
  t.request = req.empty() ? trimmed : req;
  t.parent = parent.value_or("");
  t.capture = capture.value_or("");
  t.shot = shot.value_or("");
  auto lock = lock_project_tasks(project_id);
  TRY(create_task_file(*store, project_id, t));
  lock.unlock();
  emit_tasks_changed(*a.app());
  return task_to_json(t);
}

// The first task in "en_cours" among the descendants of `id` (a cycle of parents ends the walk).
const Task* running_descendant(const std::vector<Task>& all, const std::string& id) {
  // The frontier works as a stack of parents still to expand. `id` starts out as seen, so a cycle
  // A → B → A does not come back to A. The pointer answered points into `all`, which must outlive
  // it.
  std::vector<std::string> frontier{id};
  std::unordered_set<std::string> seen{id};
  while (!frontier.empty()) {
    std::string parent = std::move(frontier.back());
    frontier.pop_back();
    for (const auto& t : all) {
      // The parent test has to come first, because `insert` marks the task as seen. With the tests
      // swapped, the first pass would mark all tasks, and a grandchild would be skipped once its
      // own parent was expanded.
      if (t.parent != parent || !seen.insert(t.id).second) continue;
      if (t.state == TaskState::EnCours) return &t;
      frontier.push_back(t.id);
    }
  }
  return nullptr;
}

Result<ojson> task_delete_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto project_id = TRY(a.str("projectId"));
  auto id = TRY(a.str("id"));
  // Held from the state checks to the last removal, so no command taking the same lock can start
  // one of these tasks in between.
  auto lock = lock_project_tasks(project_id);
  Task t = TRY(load_task(*store, project_id, id));
  // Tested apart, since `running_descendant` looks below the task and never at the task itself.
  if (t.state == TaskState::EnCours) return Err("a running task cannot be deleted");
  fs::path dir = TRY(tasks_dir(*store, project_id));
  auto all = list_tasks(*store, project_id);
  // A running task anywhere below would lose its line of parents and drop out of sight.
  if (auto running = running_descendant(all, id))
    return Err("a running sub-task cannot be deleted: " + running->title + " (" + running->id + ")");
  // The direct children go first and the task last. Deeper descendants are not in this list and
  // keep their files.
  std::vector<std::string> ids;
  for (const auto& other : all)
    if (other.parent == id) ids.push_back(other.id);
  ids.push_back(id);
  for (const auto& victim : ids) {
    // An id that does not qualify as a file name is skipped rather than joined to the folder's
    // path.
    if (!task_id_is_file_name(victim)) continue;
    std::error_code ec;
    fs::remove(dir / (victim + ".md"), ec);  // a failed removal does not stop the others
  }
  lock.unlock();
  emit_tasks_changed(*a.app());
  return ojson(nullptr);
}

// Accepts three words whatever their case and outer spaces, and turns anything else into the empty
// string: " Bug " gives "bug", "fix" gives "".
std::string nature_word(const std::string& given) {
  std::string n = to_lower(trim(given));
  return n == "feature" || n == "chore" || n == "bug" ? n : std::string();
}

Result<ojson> tasks_list_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto project_id = TRY(a.str("projectId"));
  fs::path dir = TRY(tasks_dir(*store, project_id));
  // The lambda holds its own copy of `dir`, so the read depends on neither this frame nor the
  // store.
  auto list = TRY(blocking(
      "reading the tasks was interrupted: ", [dir]() -> Result<std::vector<Task>> { return read_tasks_dir(dir); }));
  return tasks_to_json(std::move(list));
}

Result<ojson> tasks_problems_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto project_id = TRY(a.str("projectId"));
  fs::path dir = TRY(tasks_dir(*store, project_id));
  auto list = TRY(blocking("reading the tasks was interrupted: ", [dir]() -> Result<std::vector<TaskFileProblem>> {
    return task_file_problems(dir);
  }));
  ojson out = ojson::array();
  for (const auto& p : list) out.push_back(ojson{{"file", p.file}, {"kind", p.kind}, {"detail", p.detail}});
  return out;
}

// The first window to claim an agent's start request runs it; the others are told no.
Result<ojson> task_start_claim_command(Args& a) {
  auto offers = TRY(a.state<StartOffers>("offers"));
  auto offer = TRY(a.str("offer"));
  return ojson(offers->claim(offer));
}

Result<ojson> task_set_state_command(Args& a) {
  auto state = TRY(a.record<TaskState>("state", task_state_from_json));
  auto stamp = TRY(a.str("stamp"));
  // The lambdas given to `change_task` capture by reference; that holds because it calls them
  // before it returns and keeps no copy.
  return change_task(a, [&](Task& task) {
    task.state = state;
    task.updated = stamp;
  });
}

// Replaces the whole outcome of the task: missing notes clear the earlier ones, and the new checks
// all start as not done.
Result<ojson> task_set_result_command(Args& a) {
  auto result = TRY(a.str("result"));
  auto checks = TRY(a.strings("checks"));
  auto stamp = TRY(a.str("stamp"));
  auto notes = TRY(a.opt_str("notes"));
  return change_task(a, [&](Task& task) {
    task.result = result;
    task.notes = notes ? trim(*notes) : std::string();
    task.checks.clear();
    // Blank checks are dropped, the others kept as given: {"build ", "  "} leaves the single check
    // "build ".
    for (const auto& c : checks)
      if (!trim(c).empty()) task.checks.push_back({c, false});
    task.state = TaskState::AValider;
    task.updated = stamp;
  });
}

Result<ojson> task_set_framing_command(Args& a) {
  auto grasp = TRY(a.str("grasp"));
  auto touch = TRY(a.strings("touch"));
  auto proof = TRY(a.str("proof"));
  auto unsure = TRY(a.str("unsure"));
  auto stamp = TRY(a.str("stamp"));
  return change_task(a, [&](Task& task) {
    task.grasp = trim(grasp);
    task.touch = clean_list(touch);
    task.proof = trim(proof);
    task.unsure = trim(unsure);
    // The doubt decides the state, after trimming: "  " counts as no doubt and gives `Cadrage`,
    // while "which API?" gives `Bloquee`.
    task.state = task.unsure.empty() ? TaskState::Cadrage : TaskState::Bloquee;
    task.updated = stamp;
  });
}

Result<ojson> task_set_frontier_command(Args& a) {
  auto frontier = TRY(a.strings("frontier"));
  auto stamp = TRY(a.str("stamp"));
  return change_task(a, [&](Task& task) {
    task.frontier = clean_list(frontier);
    task.updated = stamp;
  });
}

Result<ojson> task_set_commit_command(Args& a) {
  auto commit = TRY(a.str("commit"));
  auto stamp = TRY(a.str("stamp"));
  // The commit and the closing state go out in one write, so this command never records one
  // without the other.
  return change_task(a, [&](Task& task) {
    task.commit = commit;
    task.state = TaskState::Terminee;
    task.updated = stamp;
  });
}

// Takes no stamp, so `updated` stays as it was. A word `nature_word` does not know clears the
// nature.
Result<ojson> task_set_nature_command(Args& a) {
  auto nature = TRY(a.str("nature"));
  return change_task(a, [&](Task& task) { task.nature = nature_word(nature); });
}

Result<ojson> task_toggle_check_command(Args& a) {
  auto index = TRY(a.u64("index"));
  auto done = TRY(a.boolean("done"));
  auto stamp = TRY(a.str("stamp"));
  return change_task(a, [&](Task& task) {
    // Indexes count from 0. With two checks, index 2 changes none of them, yet the task is still
    // stamped and written.
    if (index < task.checks.size()) task.checks[index].done = done;
    task.updated = stamp;
  });
}

Result<ojson> tasks_decompose_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto project_id = TRY(a.str("projectId"));
  auto text = TRY(a.str("text"));
  auto list = TRY(tasks_decompose(a.app(), *store, project_id, text));
  ojson out = ojson::array();
  for (const auto& p : list) out.push_back(ojson{{"title", p.title}, {"request", p.request}});
  return out;
}

Result<ojson> captures_resolve_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto project_id = TRY(a.str("projectId"));
  auto items = TRY(a.string_pairs("items"));
  auto page = TRY(a.str("page"));
  auto stamp = TRY(a.str("stamp"));
  return tasks_to_json(TRY(captures_resolve(a.app(), *store, project_id, items, page, stamp)));
}

Result<ojson> situation_command(Args& a) {
  auto project_id = TRY(a.str("projectId"));
  AppHandle app = a.app();
  // The handle and the id are copied into the lambda, so the work needs nothing from `a`.
  auto text = TRY(blocking("situation interrompue : ", [app, project_id]() -> Result<std::string> {
    return build_situation(app, project_id);
  }));
  return ojson(text);
}

}  // namespace

// The handlers that call `blocking` are registered with `async`, those that go through
// `change_task` with `sync`.
void register_tasks_commands(CommandTable& t) {
  t.async("tasks_list", tasks_list_command);
  t.async("tasks_problems", tasks_problems_command);
  t.sync("task_create", task_create_command);
  t.sync("task_start_claim", task_start_claim_command);
  t.sync("task_delete", task_delete_command);
  t.sync("task_set_state", task_set_state_command);
  t.sync("task_set_result", task_set_result_command);
  t.sync("task_set_framing", task_set_framing_command);
  t.sync("task_set_frontier", task_set_frontier_command);
  t.sync("task_set_commit", task_set_commit_command);
  t.sync("task_set_nature", task_set_nature_command);
  t.sync("task_toggle_check", task_toggle_check_command);
  t.async("tasks_decompose", tasks_decompose_command);
  t.async("captures_resolve", captures_resolve_command);
  t.async("situation", situation_command);
  // Captures (captures.cpp).
  t.sync("capture_create", capture_create_command);
  t.sync("captures_list", captures_list_command);
  t.sync("capture_delete", capture_delete_command);
  t.sync("capture_shot_discard", capture_shot_discard_command);
  t.async("capture_shot", capture_shot_command);
}

}  // namespace pm
