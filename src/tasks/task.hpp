#pragma once
// The task board's record and its store: one Markdown file per task, `<id>.md` in the project's
// `.pellow-marsk/tasks` folder. No index or cache: every read goes to the files, every change is
// a whole-file read, change and atomic rewrite under the project's task lock.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace pm {

struct Store;

enum class TaskState { EnAttente, Cadrage, EnCours, AValider, Terminee, Echouee, Bloquee };

const char* task_state_name(TaskState s);
std::optional<TaskState> task_state_from_name(std::string_view name);
// A command argument: exactly one of the seven names, or the reader's description.
Result<TaskState> task_state_from_json(const json& v);
bool task_state_closed(TaskState s);

struct CheckItem {
  std::string text;
  bool done = false;
};

struct Task {
  std::string id;
  std::string title;
  TaskState state = TaskState::EnAttente;
  std::string created;
  std::string updated;
  std::string request;
  std::string result;
  std::string notes;
  std::vector<CheckItem> checks;
  std::string commit;
  std::string parent;
  std::string born;
  std::string capture;
  std::string shot;
  std::string goal;
  std::string decisions;
  std::vector<std::string> frontier;
  std::string grasp;
  std::vector<std::string> touch;
  std::string proof;
  std::string unsure;
  std::vector<std::string> domain;
  std::string nature;
};

// The 23 keys in record order.
ojson task_to_json(const Task& t);
ojson tasks_to_json(const std::vector<Task>& list);
// The same, taking the texts out of the records.
ojson tasks_to_json(std::vector<Task>&& list);

// An id names a file only when it is a plain file name: not empty, not "." or "..", without
// "/", "\", ":" or NUL.
bool task_id_is_file_name(std::string_view id);

// The first line of the trimmed title (its line ending removed, not trimmed again), cut to 120
// characters: the title rule of tasks made by the page and by the agent.
std::string task_title_from(const std::string& trimmed_title);
// Trimmed entries, empty ones dropped, line breaks inside folded to spaces.
std::vector<std::string> clean_list(const std::vector<std::string>& items);
// CR and LF become spaces: values the file holds on one line.
std::string fold_line_breaks(std::string_view s);

// The file's text. Body texts are guarded so that the reader finds no section boundary in them.
std::string task_file_text(const Task& t);
// Why a text is no task.
enum class TaskFileFault { None, NoFrontMatter, Unclosed, NoId };
// Nothing when the text is no task, with the reason in `fault` when given. A leading UTF-8
// byte-order mark is skipped.
std::optional<Task> parse_task_file(std::string_view text, TaskFileFault* fault = nullptr);

// `.pellow-marsk/tasks` of the project, or "unknown project: <id>". Creates nothing.
Result<fs::path> tasks_dir(Store& store, const std::string& project_id);
// Writes (replacing) the task's file; creates the folder. Sends no event.
Result<void> render_task_file(Store& store, const std::string& project_id, const Task& t);
// The same, refusing an id whose file exists: "task already exists: <id>".
Result<void> create_task_file(Store& store, const std::string& project_id, const Task& t);
Result<Task> load_task(Store& store, const std::string& project_id, const std::string& id);
// Every task of the project, latest `updated` first; empty for an unknown project. An id given
// by several files is listed once, from "<id>.md" when that is one of them, else from the first
// file name.
std::vector<Task> list_tasks(Store& store, const std::string& project_id);
std::vector<Task> read_tasks_dir(const fs::path& folder);

// A task file past this size is not read: it is named as too large.
inline constexpr std::uintmax_t kTaskFileMaxBytes = 1024 * 1024;

// A task file the listing leaves out or cannot reach by its id, for the board to name it.
struct TaskFileProblem {
  std::string file;  // the file's name in the tasks folder
  // "unreadable" (detail: the system's error), "large" (past `kTaskFileMaxBytes`; detail: its
  // size in KB), "outside" (a link leads out of the project), "encoding", "format" (no front matter), "unclosed"
  // (front matter not closed), "noid" (no id in it), "id" (detail: the id), "duplicate" (another
  // file stands for its id; detail: the id), "cycle" (its parents lead back to it; detail: the parent)
  std::string kind;
  std::string detail;
};
// The problems of the folder's "*.md" files, in file name order; none for a missing folder.
std::vector<TaskFileProblem> task_file_problems(const fs::path& folder);

// Serialises every read-change-write of one project's task files (page, agent, resolution).
std::unique_lock<std::mutex> lock_project_tasks(const std::string& project_id);

// "tasks://changed" with a null payload to every window; a failure to send is ignored.
void emit_tasks_changed(const App& app);

}  // namespace pm
