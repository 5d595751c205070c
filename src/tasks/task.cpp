#include "tasks/task.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <iterator>
#include <memory>
#include <numeric>
#include <system_error>
#include <type_traits>
#include <unordered_map>

#include "core/commands.hpp"
#include "core/keyed_lock.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "projects/project_paths.hpp"

namespace pm {

namespace {

constexpr const char* kStateNames[] = {"en_attente", "cadrage", "en_cours", "a_valider",
                                       "terminee",   "echouee", "bloquee"};

// Section headings in file order. The apostrophes are ASCII.
enum Section { kDemande, kBut, kDecide, kCompris, kToucher, kProuve, kPasSur, kReste, kRendu, kSignaler, kVerifier };
constexpr std::string_view kHeadings[] = {"Demande",
                                          "Le but",
                                          "Ce qu'on a décidé",
                                          "Ce que j'ai compris",
                                          "Ce que je vais toucher",
                                          "Comment je le prouve",
                                          "Ce dont je ne suis pas sûr",
                                          "Ce qui reste, sans tâche",
                                          "Rendu",
                                          "À signaler",
                                          "À vérifier"};

KeyedLock g_task_locks;

std::string no_such_file() { return std::make_error_code(std::errc::no_such_file_or_directory).message(); }

// Keeps a body text from holding a section boundary as the reader sees it: "## " before a
// heading text becomes "##" + U+00A0 (anywhere, since headings are looked for anywhere), and
// any other line opening with "## " is indented by one space (still a heading in Markdown).
std::string guard_body(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 3, "## ") == 0) {
      bool heading = false;
      for (std::string_view h : kHeadings)
        if (text.compare(i + 3, h.size(), h) == 0) heading = true;
      if (heading) {
        out += "##\xC2\xA0";
        i += 3;
        continue;
      }
      if (i == 0 || text[i - 1] == '\n') out += ' ';
    }
    out += text[i++];
  }
  return out;
}

void text_section(std::string& out, Section s, const std::string& text, bool always = false) {
  std::string t = trim(text);
  if (t.empty() && !always) return;
  out += "## ";
  out += kHeadings[s];
  out += "\n\n";
  out += guard_body(t);
  out += "\n\n";
}

void list_section(std::string& out, Section s, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += "## ";
  out += kHeadings[s];
  out += "\n\n";
  for (const auto& item : items) out += "- " + guard_body(trim(fold_line_breaks(item))) + "\n";
  out += "\n";
}

// Calls `f` with each line of the text, the last one included even when empty.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, nl - start));
    start = nl + 1;
  }
}

constexpr std::size_t kNoSection = std::string_view::npos;
using SectionStarts = std::array<std::size_t, std::size(kHeadings)>;

// Where each section's text begins: after "## <heading>", at its first occurrence anywhere in
// the body. One walk over the "## " of the body finds them all.
SectionStarts find_sections(std::string_view body) {
  SectionStarts starts;
  starts.fill(kNoSection);
  std::size_t left = starts.size();
  for (auto at = body.find("## "); at != std::string_view::npos && left; at = body.find("## ", at + 1)) {
    std::string_view after = body.substr(at + 3);
    for (std::size_t s = 0; s < starts.size(); ++s) {
      std::string_view heading = kHeadings[s];
      if (starts[s] != kNoSection || after.substr(0, heading.size()) != heading) continue;
      starts[s] = at + 3 + heading.size();
      --left;
    }
  }
  return starts;
}

// The section's trimmed text: from its start to the next line feed followed by "## ", or the
// end of the body.
std::string section_text(std::string_view body, const SectionStarts& starts, Section s) {
  std::size_t start = starts[s];
  if (start == kNoSection) return {};
  auto end = body.find("\n## ", start);
  return trim(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::vector<std::string> section_list(std::string_view body, const SectionStarts& starts, Section s) {
  std::vector<std::string> out;
  std::string text = section_text(body, starts, s);
  for_each_line(text, [&](std::string_view line) {
    std::string t = trim(line);
    if (!starts_with(t, "- ")) return;
    std::string item = trim(std::string_view(t).substr(2));
    if (!item.empty()) out.push_back(std::move(item));
  });
  return out;
}

std::vector<CheckItem> section_checks(std::string_view body, const SectionStarts& starts) {
  std::vector<CheckItem> out;
  std::string text = section_text(body, starts, kVerifier);
  for_each_line(text, [&](std::string_view line) {
    std::string t = trim(line);
    if (t.size() < 5) return;
    std::string_view head = std::string_view(t).substr(0, 5);
    bool ticked = head == "- [x]" || head == "- [X]";
    if (!ticked && head != "- [ ]") return;
    out.push_back({trim(std::string_view(t).substr(5)), ticked});
  });
  return out;
}

}  // namespace

const char* task_state_name(TaskState s) { return kStateNames[static_cast<int>(s)]; }

std::optional<TaskState> task_state_from_name(std::string_view name) {
  for (int i = 0; i < 7; ++i)
    if (name == kStateNames[i]) return static_cast<TaskState>(i);
  return std::nullopt;
}

Result<TaskState> task_state_from_json(const json& v) {
  std::string expected =
      "expected one of `en_attente`, `cadrage`, `en_cours`, `a_valider`, `terminee`, `echouee`, `bloquee`";
  if (!v.is_string()) return Err("invalid type: " + describe_json(v) + ", " + expected);
  auto s = task_state_from_name(v.get<std::string>());
  if (!s) return Err("unknown variant `" + v.get<std::string>() + "`, " + expected);
  return *s;
}

bool task_state_closed(TaskState s) { return s == TaskState::Terminee || s == TaskState::Echouee; }

namespace {

// The record's keys are known to be distinct and in order, so they are appended to a reserved
// object instead of looked up one by one; a task given as an rvalue gives its texts away.
template <class T>
ojson to_json(T&& t) {
  constexpr bool give = std::is_rvalue_reference_v<T&&>;
  auto text = [](auto& s) -> ojson {
    if constexpr (give)
      return ojson(std::move(s));
    else
      return ojson(s);
  };
  auto texts = [&](auto& list) {
    ojson a = ojson::array();
    auto& items = a.get_ref<ojson::array_t&>();
    items.reserve(list.size());
    for (auto& item : list) items.push_back(text(item));
    return a;
  };
  ojson checks = ojson::array();
  auto& check_items = checks.get_ref<ojson::array_t&>();
  check_items.reserve(t.checks.size());
  for (auto& c : t.checks) {
    ojson item = ojson::object();
    auto& fields = item.get_ref<ojson::object_t&>();
    fields.reserve(2);
    fields.emplace_back("text", text(c.text));
    fields.emplace_back("done", c.done);
    check_items.push_back(std::move(item));
  }
  ojson o = ojson::object();
  auto& f = o.get_ref<ojson::object_t&>();
  f.reserve(23);
  f.emplace_back("id", text(t.id));
  f.emplace_back("title", text(t.title));
  f.emplace_back("state", task_state_name(t.state));
  f.emplace_back("created", text(t.created));
  f.emplace_back("updated", text(t.updated));
  f.emplace_back("request", text(t.request));
  f.emplace_back("result", text(t.result));
  f.emplace_back("notes", text(t.notes));
  f.emplace_back("checks", std::move(checks));
  f.emplace_back("commit", text(t.commit));
  f.emplace_back("parent", text(t.parent));
  f.emplace_back("born", text(t.born));
  f.emplace_back("capture", text(t.capture));
  f.emplace_back("shot", text(t.shot));
  f.emplace_back("goal", text(t.goal));
  f.emplace_back("decisions", text(t.decisions));
  f.emplace_back("frontier", texts(t.frontier));
  f.emplace_back("grasp", text(t.grasp));
  f.emplace_back("touch", texts(t.touch));
  f.emplace_back("proof", text(t.proof));
  f.emplace_back("unsure", text(t.unsure));
  f.emplace_back("domain", texts(t.domain));
  f.emplace_back("nature", text(t.nature));
  return o;
}

}  // namespace

ojson task_to_json(const Task& t) { return to_json(t); }

ojson tasks_to_json(const std::vector<Task>& list) {
  ojson a = ojson::array();
  a.get_ref<ojson::array_t&>().reserve(list.size());
  for (const auto& t : list) a.push_back(to_json(t));
  return a;
}

ojson tasks_to_json(std::vector<Task>&& list) {
  ojson a = ojson::array();
  a.get_ref<ojson::array_t&>().reserve(list.size());
  for (auto& t : list) a.push_back(to_json(std::move(t)));
  list.clear();
  return a;
}

bool task_id_is_file_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string task_title_from(const std::string& trimmed_title) {
  std::string_view first = trimmed_title;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) {
    first = first.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  }
  return take_chars(first, 120);
}

std::string fold_line_breaks(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::vector<std::string> clean_list(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string t = trim(item);
    if (t.empty()) continue;
    for (char& c : t)
      if (c == '\n') c = ' ';
    out.push_back(std::move(t));
  }
  return out;
}

std::string task_file_text(const Task& t) {
  std::string out = "---\n";
  auto line = [&](const char* key, const std::string& value) {
    out += key;
    out += ": ";
    out += fold_line_breaks(value);
    out += "\n";
  };
  line("id", t.id);
  line("title", t.title);
  line("state", task_state_name(t.state));
  line("created", t.created);
  line("updated", t.updated);
  if (!t.commit.empty()) line("commit", t.commit);
  if (!t.parent.empty()) line("parent", t.parent);
  if (!t.born.empty()) line("born", t.born);
  if (!t.capture.empty()) line("capture", t.capture);
  if (!t.shot.empty()) line("shot", t.shot);
  if (!t.domain.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < t.domain.size(); ++i) joined += (i ? ", " : "") + t.domain[i];
    line("domain", joined);
  }
  if (!t.nature.empty()) line("nature", t.nature);
  out += "---\n\n";

  text_section(out, kDemande, t.request, true);
  text_section(out, kBut, t.goal);
  text_section(out, kDecide, t.decisions);
  text_section(out, kCompris, t.grasp);
  list_section(out, kToucher, t.touch);
  text_section(out, kProuve, t.proof);
  text_section(out, kPasSur, t.unsure);
  list_section(out, kReste, t.frontier);
  text_section(out, kRendu, t.result);
  text_section(out, kSignaler, t.notes);
  if (!t.checks.empty()) {
    out += "## ";
    out += kHeadings[kVerifier];
    out += "\n\n";
    for (const auto& c : t.checks)
      out += std::string(c.done ? "- [x] " : "- [ ] ") + guard_body(trim(fold_line_breaks(c.text))) + "\n";
    out += "\n";
  }
  return out;
}

std::optional<Task> parse_task_file(std::string_view text, TaskFileFault* fault) {
  auto refuse = [&](TaskFileFault f) {
    if (fault) *fault = f;
    return std::nullopt;
  };
  // Editors on some systems open a UTF-8 file with a byte-order mark; it is no part of the text.
  if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!starts_with(text, "---")) return refuse(TaskFileFault::NoFrontMatter);
  std::string_view rest = text.substr(3);
  auto close = rest.find("\n---");
  if (close == std::string_view::npos) return refuse(TaskFileFault::Unclosed);
  std::string_view front = rest.substr(0, close);
  std::size_t b = close;
  while (rest.compare(b, 4, "\n---") == 0) b += 4;
  std::string_view body = rest.substr(b);

  Task t;
  std::string state;
  for_each_line(front, [&](std::string_view line) {
    auto sep = line.find(": ");
    if (sep == std::string_view::npos) return;
    std::string key = trim(line.substr(0, sep));
    std::string value = trim(line.substr(sep + 2));
    std::string* field = key == "id"        ? &t.id
                         : key == "title"   ? &t.title
                         : key == "state"   ? &state
                         : key == "created" ? &t.created
                         : key == "updated" ? &t.updated
                         : key == "commit"  ? &t.commit
                         : key == "parent"  ? &t.parent
                         : key == "born"    ? &t.born
                         : key == "capture" ? &t.capture
                         : key == "shot"    ? &t.shot
                         : key == "nature"  ? &t.nature
                                            : nullptr;
    if (field) {
      *field = std::move(value);
    } else if (key == "domain") {
      t.domain.clear();
      std::size_t start = 0;
      while (true) {
        auto comma = value.find(',', start);
        std::string piece =
            trim(std::string_view(value).substr(start, comma == std::string::npos ? comma : comma - start));
        if (!piece.empty()) t.domain.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  });
  if (t.id.empty()) return refuse(TaskFileFault::NoId);
  if (fault) *fault = TaskFileFault::None;
  t.state = task_state_from_name(state).value_or(TaskState::EnAttente);

  // Only where the sections are looked for matters, so leading white space need not be skipped.
  SectionStarts starts = find_sections(body);
  t.request = section_text(body, starts, kDemande);
  t.goal = section_text(body, starts, kBut);
  t.decisions = section_text(body, starts, kDecide);
  t.grasp = section_text(body, starts, kCompris);
  t.touch = section_list(body, starts, kToucher);
  t.proof = section_text(body, starts, kProuve);
  t.unsure = section_text(body, starts, kPasSur);
  t.frontier = section_list(body, starts, kReste);
  t.result = section_text(body, starts, kRendu);
  t.notes = section_text(body, starts, kSignaler);
  t.checks = section_checks(body, starts);
  return t;
}

Result<fs::path> tasks_dir(Store& store, const std::string& project_id) {
  return project_data_file(store, project_id, "tasks");
}

Result<void> render_task_file(Store& store, const std::string& project_id, const Task& t) {
  if (!task_id_is_file_name(t.id)) return Err("invalid task id: " + t.id);
  fs::path dir = TRY(tasks_dir(store, project_id));
  fs::path root = TRY(project_root(store, project_id));
  TRY(project_folder_present(root));
  std::error_code ec;
  make_folders_below(root, dir, ec);
  if (ec) return Err("cannot create: " + ec.message());
  auto w = write_atomic(dir / (t.id + ".md"), task_file_text(t));
  if (!w.ok()) return Err("cannot write: " + w.error());
  return {};
}

Result<void> create_task_file(Store& store, const std::string& project_id, const Task& t) {
  if (!task_id_is_file_name(t.id)) return Err("invalid task id: " + t.id);
  fs::path dir = TRY(tasks_dir(store, project_id));
  std::error_code ec;
  // Callers hold the project's task lock, so no writer of this program comes in between.
  if (fs::exists(fs::symlink_status(dir / (t.id + ".md"), ec))) return Err("task already exists: " + t.id);
  return render_task_file(store, project_id, t);
}

namespace {

// A task file's text, or why it is not read: "unreadable" (detail: the system's error), "large"
// (detail: its size in KB), "outside" (a link leads out of the project), "encoding". A file past
// the limit is never read: its reading would hold the board and every command waiting on it.
struct TaskText {
  std::optional<std::string> text;
  std::string kind, detail;
};

TaskText read_task_text(const fs::path& file) {
  TaskText r;
  // The tasks folder lies at <project>/.pellow-marsk/tasks.
  if (auto inside = confined(file.parent_path().parent_path().parent_path(), file); !inside.ok()) {
    r.kind = "outside";
    return r;
  }
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (!ec && size > kTaskFileMaxBytes) {
    r.kind = "large";
    r.detail = std::to_string((size + 1023) / 1024);
    return r;
  }
  auto read = read_whole_file(file);
  if (!read.ok()) {
    r.kind = "unreadable";
    r.detail = read.error();
  } else if (!is_valid_utf8(*read)) {
    r.kind = "encoding";
  } else {
    r.text = read.release_value();
  }
  return r;
}

}  // namespace

Result<Task> load_task(Store& store, const std::string& project_id, const std::string& id) {
  fs::path dir = TRY(tasks_dir(store, project_id));
  // An id that is no plain file name has no file.
  if (!task_id_is_file_name(id)) return Err("cannot read: " + no_such_file());
  auto read = read_task_text(dir / (id + ".md"));
  if (read.kind == "unreadable") return Err("cannot read: " + read.detail);
  if (read.kind == "large")
    return Err("cannot read: too large (" + read.detail + " KB, at most " + std::to_string(kTaskFileMaxBytes / 1024) +
               " KB)");
  if (read.kind == "outside") return Err("cannot read: the file leads outside the project");
  if (read.kind == "encoding") return Err("cannot read: stream did not contain valid UTF-8");
  auto t = parse_task_file(*read.text);
  if (!t) return Err("unreadable task: " + id);
  return std::move(*t);
}

namespace {

// A task read from the folder: the index of its file in the listing.
struct ReadTask {
  std::size_t file;
  Task task;
};

// The tasks of files [begin, end), in that order; unreadable files and other texts are left out.
std::vector<ReadTask> read_task_files(const std::vector<fs::path>& files, std::size_t begin, std::size_t end) {
  std::vector<ReadTask> out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    auto read = read_task_text(files[i]);
    if (!read.text) continue;
    if (auto t = parse_task_file(*read.text)) out.push_back({i, std::move(*t)});
  }
  return out;
}

// A large folder is read by several threads, each a slice of the listing; a small one is not
// worth the hand-over.
constexpr std::size_t kFilesPerReader = 200;
constexpr std::size_t kMaxReaders = 6;

std::string_view file_name_of(const fs::path& p) {
  std::string_view name = p.native();
  name.remove_prefix(name.rfind('/') + 1);  // npos + 1 is 0
  return name;
}

bool named_after(std::string_view file_name, const std::string& id) {
  return file_name.size() == id.size() + 3 && starts_with(file_name, id) && ends_with(file_name, ".md");
}

// Of two files giving the same id, the one the commands reach ("<id>.md"), else the first name:
// whether `a` is kept over `b`.
bool kept_over(std::string_view a, std::string_view b, const std::string& id) {
  bool ra = named_after(a, id), rb = named_after(b, id);
  return ra != rb ? ra : a < b;
}

// For each id given by several files, the file that stands for it; the others are not listed.
template <class NameOf>
std::vector<bool> kept_copies(const std::vector<const Task*>& tasks, NameOf&& name_of) {
  std::vector<bool> keep(tasks.size(), true);
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto [it, fresh] = first.try_emplace(tasks[i]->id, i);
    if (fresh) continue;
    std::size_t& held = it->second;
    if (kept_over(name_of(i), name_of(held), tasks[i]->id)) {
      keep[held] = false;
      held = i;
    } else {
      keep[i] = false;
    }
  }
  return keep;
}

}  // namespace

std::vector<Task> read_tasks_dir(const fs::path& folder) {
  auto files = std::make_shared<std::vector<fs::path>>();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Named "<stem>.md" with a stem: what `extension() == ".md"` says, without its cost.
    std::string_view name = file_name_of(it->path());
    if (name.size() > 3 && ends_with(name, ".md")) files->push_back(it->path());
  }

  std::size_t readers = std::clamp<std::size_t>(files->size() / kFilesPerReader, 1, kMaxReaders);
  auto bound = [&](std::size_t r) { return files->size() * r / readers; };
  std::vector<std::future<std::vector<ReadTask>>> slices;
  for (std::size_t r = 1; r < readers; ++r) {
    auto job = std::make_shared<std::packaged_task<std::vector<ReadTask>()>>(
        [files, begin = bound(r), end = bound(r + 1)] { return read_task_files(*files, begin, end); });
    slices.push_back(job->get_future());
    if (!blocking_pool().submit([job] { (*job)(); }).ok()) (*job)();  // no thread to spare: read it here
  }
  std::vector<ReadTask> read = read_task_files(*files, 0, bound(1));
  for (auto& slice : slices) {
    auto part = slice.get();
    std::move(part.begin(), part.end(), std::back_inserter(read));
  }

  // One task per id: two records under one id would be two cards the commands cannot tell apart.
  std::vector<const Task*> views(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) views[i] = &read[i].task;
  auto keep = kept_copies(views, [&](std::size_t i) { return file_name_of((*files)[read[i].file]); });

  // Sorted by index: moving whole records around while sorting costs more than the comparisons.
  std::vector<std::size_t> order;
  order.reserve(read.size());
  for (std::size_t i = 0; i < read.size(); ++i)
    if (keep[i]) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return read[a].task.updated > read[b].task.updated; });
  std::vector<Task> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(std::move(read[i].task));
  return out;
}

std::vector<Task> list_tasks(Store& store, const std::string& project_id) {
  auto dir = tasks_dir(store, project_id);
  if (!dir.ok()) return {};
  return read_tasks_dir(*dir);
}

std::vector<TaskFileProblem> task_file_problems(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() > 3 && ends_with(name, ".md")) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());

  // One slot per file, in file name order; the tasks that read, by file.
  std::vector<std::optional<TaskFileProblem>> found(files.size());
  std::vector<std::optional<Task>> tasks(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string name = lossy_utf8(files[i].filename().string());
    auto read = read_task_text(files[i]);
    if (!read.text) {
      found[i] = {name, read.kind, read.detail};
      continue;
    }
    TaskFileFault fault = TaskFileFault::None;
    tasks[i] = parse_task_file(*read.text, &fault);
    if (!tasks[i]) {
      found[i] = {name,
                  fault == TaskFileFault::Unclosed ? "unclosed"
                  : fault == TaskFileFault::NoId   ? "noid"
                                                   : "format",
                  ""};
      continue;
    }
    // A task is reached through "<id>.md": any other name leaves it shown but out of reach.
    if (!named_after(file_name_of(files[i]), tasks[i]->id)) found[i] = {name, "id", tasks[i]->id};
  }

  // The copies the listing leaves out, as it chooses them.
  std::vector<const Task*> views;
  std::vector<std::size_t> file_of;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (tasks[i]) {
      views.push_back(&*tasks[i]);
      file_of.push_back(i);
    }
  auto keep = kept_copies(views, [&](std::size_t v) { return file_name_of(files[file_of[v]]); });
  std::unordered_map<std::string_view, std::size_t> by_id;  // id -> index into views, of the kept copies
  for (std::size_t v = 0; v < views.size(); ++v) {
    if (keep[v]) {
      by_id.emplace(views[v]->id, v);
      continue;
    }
    found[file_of[v]] = {lossy_utf8(files[file_of[v]].filename().string()), "duplicate", views[v]->id};
  }

  // Tasks on a cycle of parents: no walk from the top reaches them, so the board lifts them to
  // the top level. Each task is walked up once: 0 not seen, 1 on the current walk, 2 done.
  std::vector<char> mark(views.size(), 0);
  std::vector<bool> on_cycle(views.size(), false);
  for (std::size_t start = 0; start < views.size(); ++start) {
    if (!keep[start] || mark[start]) continue;
    std::vector<std::size_t> path;
    std::size_t at = start;
    while (true) {
      if (mark[at] == 1) {  // back on this walk: from `at` on, the walk is a cycle
        for (auto p = std::find(path.begin(), path.end(), at); p != path.end(); ++p) on_cycle[*p] = true;
        break;
      }
      if (mark[at] == 2) break;
      mark[at] = 1;
      path.push_back(at);
      auto up = by_id.find(views[at]->parent);
      if (views[at]->parent.empty() || up == by_id.end()) break;
      at = up->second;
    }
    for (std::size_t p : path) mark[p] = 2;
  }
  for (std::size_t v = 0; v < views.size(); ++v)
    if (on_cycle[v] && !found[file_of[v]])
      found[file_of[v]] = {lossy_utf8(files[file_of[v]].filename().string()), "cycle", views[v]->parent};

  std::vector<TaskFileProblem> out;
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  return out;
}

std::unique_lock<std::mutex> lock_project_tasks(const std::string& project_id) { return g_task_locks.lock(project_id); }

void emit_tasks_changed(const App& app) { (void)app.emit("tasks://changed", nullptr); }

}  // namespace pm
