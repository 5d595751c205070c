/*
 * Creates tasks, changes their state and stores their results on behalf of the agent. Under the
 * project's task lock, an operation loads the task or picks a free id, then writes the task's
 * file. It releases the lock before sending the change event. A failed step returns early, so no
 * event follows a write that failed.
 */
#include "tasks/agent_ops.hpp"

#include <algorithm>
#include <ctime>
#include <functional>

#include "core/text.hpp"
#include "projects/documents.hpp"
#include "projects/projects.hpp"

namespace pm {

namespace {

std::string digits_of(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

std::string given_trimmed(const std::optional<std::string>& v) { return v ? trim(*v) : std::string(); }

// Takes the caller's held lock by reference so it can release it once the file is written, which
// keeps the event from being sent under the lock. If rendering fails, the lock stays with the
// caller's unique_lock and nothing is sent.
Result<Task> save_changed(const AppHandle& app, Store& store, const std::string& project_id, const Task& t,
                          std::unique_lock<std::mutex>& lock) {
  TRY(render_task_file(store, project_id, t));
  lock.unlock();
  emit_tasks_changed(*app);
  return t;
}

}  // namespace

// With "2024-01-31T23:59:59" taken, the id becomes 20240201000000: stepping a time_t rather than
// the digits carries seconds over into days and months.
std::string next_free_task_id(const std::string& stamp, const std::function<bool(const std::string&)>& taken) {
  std::string id = digits_of(stamp);
  if (id.size() != 14 || !taken(id)) return id;
  std::tm tm{};
  tm.tm_year = std::stoi(id.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(id.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(id.substr(6, 2));
  tm.tm_hour = std::stoi(id.substr(8, 2));
  tm.tm_min = std::stoi(id.substr(10, 2));
  tm.tm_sec = std::stoi(id.substr(12, 2));
  // -1 lets mktime work out whether daylight saving applies on that date; a fixed value could
  // shift the id by an hour.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // The bound ends the loop even if `taken` says yes to every id.
  for (int i = 0; i < 100000 && taken(id); ++i) {
    ++t;
    std::tm next{};
    localtime_r(&t, &next);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &next);
    id = buf;
  }
  return id;
}

Result<Task> agent_task_create(const AppHandle& app, Store& store, const std::string& project_id,
                               const std::string& title, const std::optional<std::string>& request,
                               const std::optional<std::string>& parent, const std::optional<std::string>& born,
                               const std::vector<std::string>& domain, const std::optional<std::string>& nature,
                               const std::optional<std::string>& goal, const std::optional<std::string>& decisions,
                               const std::vector<std::string>& frontier) {
  std::string trimmed = trim(title);
  if (trimmed.empty()) return Err("task with no title");

  Task t;
  auto declared = read_domains_file(store, project_id);
  for (const auto& d : domain) {
    std::string id = trim(d);
    // An undeclared domain is dropped silently; the task is still created.
    if (std::find(declared.begin(), declared.end(), id) != declared.end()) t.domain.push_back(id);
  }
  std::string n = to_lower(given_trimmed(nature));
  if (n == "bug" || n == "feature" || n == "chore") t.nature = n;
  t.parent = given_trimmed(parent);
  std::string b = given_trimmed(born);
  // A `born` that repeats the parent or doesn't load is left out rather than failing the creation.
  if (!b.empty() && b != t.parent && load_task(store, project_id, b).ok()) t.born = b;
  if (t.parent.empty()) {
    t.goal = given_trimmed(goal);
    t.frontier = clean_list(frontier);
  }
  t.decisions = given_trimmed(decisions);
  t.created = now_stamp();
  t.updated = t.created;
  std::string id_stamp = now_stamp();
  t.title = task_title_from(trimmed);
  std::string req = given_trimmed(request);
  // Without a request, the agent's full trimmed title is kept here, not what task_title_from made
  // of it.
  t.request = req.empty() ? trimmed : req;

  // Held from the id search until the file is written, so two creations can't settle on the same
  // free id.
  auto lock = lock_project_tasks(project_id);
  fs::path dir = TRY(tasks_dir(store, project_id));
  // Two creations in one second would share the stamp: the later one takes the next free second.
  t.id = next_free_task_id(id_stamp, [&](const std::string& id) {
    // symlink_status doesn't follow links, so even a dangling link makes an id count as taken.
    std::error_code ec;
    return fs::exists(fs::symlink_status(dir / (id + ".md"), ec));
  });
  TRY(create_task_file(store, project_id, t));
  lock.unlock();
  emit_tasks_changed(*app);
  return t;
}

Result<Task> agent_task_set_state(const AppHandle& app, Store& store, const std::string& project_id,
                                  const std::string& id, const std::string& state) {
  // Checked before the lock and the load, so a bad name touches nothing. Cadrage is a real state
  // but gets the same refusal as an unknown name.
  auto s = task_state_from_name(state);
  if (!s || *s == TaskState::Cadrage)
    return Err("état inconnu : « " + state +
               " ». Les seuls valides sont en_attente, en_cours, a_valider, terminee, echouee, bloquee.");
  auto lock = lock_project_tasks(project_id);
  Task t = TRY(load_task(store, project_id, id));
  t.state = *s;
  t.updated = now_stamp();
  return save_changed(app, store, project_id, t, lock);
}

Result<Task> agent_task_set_result(const AppHandle& app, Store& store, const std::string& project_id,
                                   const std::string& id, const std::string& result,
                                   const std::optional<std::string>& notes, const std::vector<std::string>& checks) {
  auto lock = lock_project_tasks(project_id);
  Task t = TRY(load_task(store, project_id, id));
  t.result = trim(result);
  t.notes = given_trimmed(notes);
  // The new checks replace the old ones, and each starts unticked.
  t.checks.clear();
  for (const auto& c : checks) t.checks.push_back({c, false});
  // Storing a result moves the task here whatever state it was in.
  t.state = TaskState::AValider;
  t.updated = now_stamp();
  return save_changed(app, store, project_id, t, lock);
}

std::optional<Task> running_task(const std::vector<Task>& tasks) {
  for (const auto& t : tasks)
    if (t.state == TaskState::EnCours) return t;
  return std::nullopt;
}

}  // namespace pm
