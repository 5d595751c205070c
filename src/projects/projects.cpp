/*
 * Keeps the list of known projects in memory and in projects.json, and serves the commands that
 * list, add, change, forget and open them. The file is read once into a Store by a streaming
 * parser; later changes edit the list in memory and write the whole file again. Store::m guards
 * the list: helpers such as project_list, add_project_folder and save_projects_store expect it to
 * be held, while find_project, change_registry and touch_project take it themselves. Whether a
 * folder is missing is checked on disk when records are sent to the page. Opening a project also
 * maintains the .gitignore in its data folder.
 */
#include "projects/projects.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/commands.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "platform/json_store.hpp"
#include "projects/command_bodies.hpp"

namespace pm {

namespace {
constexpr const char* kTarget = "app_lib::projects";
// Applied after trimming, by both commands that set a group name.
constexpr std::size_t kGroupMaxChars = 40;
}  // namespace

const char* const kDataFolderName = ".pellow-marsk";
// Goes only into a .gitignore that is absent or empty; a file with content of its own does not
// receive it.
const char* const kGitignoreHeader = "# Written by pellow-marsk.";

const char* status_name(ProjectStatus s) { return s == ProjectStatus::Active ? "active" : "archived"; }

// Serves both the page and projects.json, so a renamed member must be renamed in RegistrySax too,
// or existing files stop loading.
ojson project_to_json(const Project& p) {
  // Members appended in declared order straight into the object (no lookup per member).
  ojson o = ojson::object();
  // Appending this way does not check for a name already present; each name must be given once.
  auto& members = o.get_ref<ojson::object_t&>();
  members.reserve(9);
  members.emplace_back("id", p.id);
  members.emplace_back("path", p.path);
  members.emplace_back("name", p.name);
  members.emplace_back("status", status_name(p.status));
  members.emplace_back("createdAt", p.created_at);
  members.emplace_back("lastOpenedAt", p.last_opened_at ? ojson(*p.last_opened_at) : ojson(nullptr));
  members.emplace_back("missing", p.missing);
  members.emplace_back("accent", p.accent);
  members.emplace_back("group", p.group);
  return o;
}

namespace {

// The library counts unsigned numbers as integers too, hence the double test. 9223372036854775807
// is accepted, 9223372036854775808 is not, and neither is 1.0.
Result<std::int64_t> i64_of(const json& v, const char* key) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return Err(fmt::format("invalid value for `{}`: expected i64", key));
}

}  // namespace

// 64-bit FNV-1a, where overflow wraps as intended. Project ids come from it and are stored on
// disk: another result for the same bytes would make a known folder look new.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Unsigned, because a negative char would be sign-extended and flip the high bits of the hash
  // for non-ASCII paths.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string fnv1a_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a(bytes)); }

// "/home/a//" becomes "/home/a", and "/" stays as it is. Both spellings of a folder therefore give
// the same id.
std::string normalize_project_path(std::string_view path) {
  std::string s = lossy_utf8(path);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string project_id_for(std::string_view path) { return fnv1a_hex(normalize_project_path(path)); }

// From 0 to 11, taken from the id's hex text and not from the path, so the same id gives the same
// accent.
std::uint8_t accent_for(std::string_view id) { return static_cast<std::uint8_t>(fnv1a(id) % 12); }

Project clone_project(const Project& p) { return p; }

// Returns a copy, which stays valid once the lock is released and the list changes. Its missing
// flag is the stored one, not a fresh check.
std::optional<Project> find_project(Store& store, const std::string& id) {
  std::lock_guard lock(store.m);
  for (const auto& p : store.projects)
    if (p.id == id) return clone_project(p);
  return std::nullopt;
}

Error unknown_project(const std::string& id) { return Err("unknown project: " + id); }
Error unknown_project_in_french(const std::string& id) { return Err("projet inconnu : " + id); }

namespace {

bool is_existing_folder(const std::string& path) {
  auto info = file_info(path);
  return info.ok() && info->kind == FileKind::Folder;
}

// Reads a whole file; nullopt with the reason when it exists but cannot be read.
struct FileRead {
  // Three outcomes: no file (exists false), content (bytes set), or a file that could not be read
  // (exists true, no bytes, error set).
  bool exists = false;
  std::optional<std::string> bytes;
  std::string error;
};

FileRead read_file(const fs::path& path) {
  FileRead r;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    // An error other than "not found", such as a denied folder, is reported as an existing file,
    // so that the caller does not take it for absent and write over it.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      r.exists = true;
      r.error = ec.message();
    }
    return r;
  }
  r.exists = true;
  auto bytes = read_whole_file(path);
  if (!bytes.ok()) {
    r.error = bytes.error();
    return r;
  }
  r.bytes = bytes.release_value();
  return r;
}

// Reads the registry straight into records, without building a document first: the registry
// is read at every start and may hold thousands of projects. Strict like every store: a key
// given twice, a missing required member or a wrong type makes the whole file unreadable.
class RegistrySax final : public JsonHandler {
 public:
  std::vector<Project> projects;

  bool begin_object(JsonPos) override {
    // An object in the root or in a record is no part of the format and is skipped with all it
    // holds. Where a required member was expected, its bit stays unset and the record fails as
    // incomplete.
    if (skip_ > 0 || (level_ >= 1 && !in_record_slot())) return enter_skipped();
    if (level_ == 0) {
      level_ = 1;
      keys_.open();
      return true;
    }
    // A record in the projects array.
    level_ = 3;
    keys_.open();
    rec_ = Project{};
    seen_ = 0;
    return true;
  }
  bool key(std::string&& k, JsonPos) override {
    // Values under unknown keys are skipped whole; only their own keys' uniqueness is not checked.
    if (skip_ == 0 && !keys_.add(k)) return fail("duplicate key `" + k + "`");
    current_key_ = std::move(k);
    return true;
  }
  bool end_object(JsonPos) override {
    if (skip_ > 0) return leave_skipped();
    keys_.close();
    if (level_ == 3) {
      // lastOpenedAt, missing and group may be absent and then keep the defaults of Project.
      for (const char* req : {"id", "path", "name", "status", "createdAt", "accent"})
        if (!(seen_ & bit(req))) return fail(std::string("missing field `") + req + "`");
      projects.push_back(std::move(rec_));
      level_ = 2;
      return true;
    }
    level_ = 0;
    return true;
  }
  bool begin_array(JsonPos) override {
    if (skip_ == 0 && level_ == 1 && current_key_ == "projects") {
      level_ = 2;
      return true;
    }
    // Arrays are accepted only as members of the root: "projects" is read, others are skipped. At
    // the top, among the records or inside a record, one makes the file unreadable.
    if (skip_ == 0 && level_ != 1) return fail("invalid type: sequence, expected a map");
    return enter_skipped();
  }
  bool end_array(JsonPos) override {
    if (skip_ > 0) return leave_skipped();
    level_ = 1;
    return true;
  }
  bool scalar(json&& value, JsonPos) override {
    if (skip_ > 0) return true;
    if (level_ == 0) return fail("invalid type: expected struct Registry");
    if (level_ == 2) return fail("invalid type: expected struct Project");
    if (level_ == 1) {
      if (current_key_ == "projects") return fail("invalid type for `projects`: expected a sequence");
      return true;  // other members of the root are ignored
    }
    unsigned b = bit(current_key_);
    if (!b) return true;  // unknown members are ignored
    // Set even for a null lastOpenedAt; a value of the wrong type fails the whole file, so its bit
    // no longer matters.
    seen_ |= b;
    const std::string& k = current_key_;
    if (k == "id" || k == "path" || k == "name" || k == "status" || k == "group") {
      if (!value.is_string()) return fail("invalid type for `" + k + "`: expected a string");
      auto& text = value.get_ref<std::string&>();
      if (k == "id")
        rec_.id = std::move(text);
      else if (k == "path")
        rec_.path = std::move(text);
      else if (k == "name")
        rec_.name = std::move(text);
      else if (k == "group")
        rec_.group = std::move(text);
      else if (text == "active")
        rec_.status = ProjectStatus::Active;
      else if (text == "archived")
        rec_.status = ProjectStatus::Archived;
      else
        return fail("unknown variant `" + text + "`, expected `active` or `archived`");
      return true;
    }
    if (k == "createdAt" || k == "lastOpenedAt") {
      // The form project_to_json writes for a project never opened; the optional stays empty.
      if (k == "lastOpenedAt" && value.is_null()) return true;
      // Only the chosen side of the conditional below is evaluated, so reading createdAt does not
      // create a last_opened_at.
      auto n = i64_of(value, k.c_str());
      if (!n.ok()) return fail(n.error());
      (k == "createdAt" ? rec_.created_at : rec_.last_opened_at.emplace()) = n.value();
      return true;
    }
    if (k == "missing") {
      if (!value.is_boolean()) return fail("invalid type for `missing`: expected a boolean");
      rec_.missing = value.get<bool>();
      return true;
    }
    // accent
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 255)
      return fail("invalid value for `accent`: expected u8");
    rec_.accent = static_cast<std::uint8_t>(value.get<std::uint64_t>());
    return true;
  }

 private:
  // One bit per known member, by position: "name" is third and gives 4, an unknown key gives 0.
  // The six required members together are 1+2+4+8+16+128 = 159. The loop bound must follow the
  // length of the list.
  static unsigned bit(std::string_view k) {
    static constexpr std::string_view names[] = {"id",           "path",    "name",   "status", "createdAt",
                                                 "lastOpenedAt", "missing", "accent", "group"};
    for (unsigned i = 0; i < 9; ++i)
      if (names[i] == k) return 1u << i;
    return 0;
  }
  bool in_record_slot() const { return level_ == 2; }
  // Counts nesting: in {"x": {"y": [1]}} the object under x brings skip_ to 1 and the array to 2;
  // the two ends bring it back to 0, where normal reading resumes.
  bool enter_skipped() {
    if (skip_ == 0 && level_ == 0) return fail("invalid type: expected struct Registry");
    if (skip_ == 0 && level_ == 2) return fail("invalid type: expected struct Project");
    ++skip_;
    return true;
  }
  bool leave_skipped() {
    --skip_;
    return true;
  }

  int level_ = 0;  // 0 outside, 1 in the root object, 2 in the projects array, 3 in a record
  std::size_t skip_ = 0;
  ObjectKeys keys_;
  std::string current_key_;
  Project rec_;
  unsigned seen_ = 0;
};

Result<std::vector<Project>> read_registry(std::string_view text) {
  RegistrySax sax;
  // An error anywhere returns here and drops the records read so far; a partial list would
  // overwrite the full one at the next save.
  TRY(read_json(text, sax));
  return std::move(sax.projects);
}

// Set aside at load rather than before a write: the list held in memory replaces the file at
// the next save.
JsonStore& registry_files() {
  static JsonStore store(StoreWords{
      .target = kTarget,
      .level = log::Level::Error,
      .kept =
          [](const SetAside& a) {
            return "registre illisible (" + a.problem + ") : copie gardée dans " + a.copy.string() +
                   ", on repart d'une liste vide";
          },
      .lost =
          [](const SetAside& a) {
            return "registre illisible (" + a.problem + "), et la copie de sauvegarde a échoué (" + a.why + ")";
          },
      .log_lost = true,
  });
  return store;
}

}  // namespace

Result<std::vector<Project>> parse_registry(std::string_view text) { return read_registry(text); }

Result<std::string> registry_text(const std::vector<Project>& projects) {
  ojson root = ojson::object();
  // Set first so that an empty list is written as [] and "projects" is present in the file.
  root["projects"] = ojson::array();
  for (const auto& p : projects) root["projects"].push_back(project_to_json(p));
  return to_pretty(root);
}

Result<std::shared_ptr<Store>> load_projects_store(const App& app) {
  auto folder = app.app_config_folder();
  if (!folder) return Err("config folder not found");
  std::error_code ec;
  // The folder is expected to exist already; nothing here creates it.
  if (!fs::is_directory(*folder, ec)) return Err("cannot create the config folder " + folder->string());
  auto store = std::make_shared<Store>();
  store->file = *folder / "projects.json";

  auto loaded = registry_files().read<std::vector<Project>>(store->file, parse_registry);
  if (loaded.state == loaded.Read) store->projects = std::move(loaded.value);
  // Once the copy is made, the empty list may replace the file. If the copy fails, the file is the
  // last trace of the projects, and save_blocked makes every save refuse for as long as this store
  // lives.
  if (loaded.unreadable() && !registry_files().set_aside(store->file, loaded.problem).ok())
    store->save_blocked = loaded.problem;
  return store;
}

Result<void> save_projects_store(Store& store) {
  if (store.save_blocked) {
    std::string why = "projects.json is unreadable and could not be copied aside (" + *store.save_blocked + ")";
    log::error(kTarget, "cannot write the registry: " + why);
    return Err(why);
  }
  auto text = registry_text(store.projects);
  if (!text.ok()) {
    log::error(kTarget, "cannot serialise the registry: " + text.error());
    return text.release_error();
  }
  auto w = registry_files().write(store.file, *text);
  if (!w.ok()) {
    log::error(kTarget, "cannot write the registry: " + w.error());
    return w;
  }
  return {};
}

// A known folder is made active again and keeps its name, group and dates. Only the list in memory
// changes; the caller holds the lock and saves.
Project add_project_folder(Store& store, const std::string& folder) {
  std::string id = project_id_for(folder);
  for (auto& p : store.projects) {
    if (p.id == id) {
      p.status = ProjectStatus::Active;
      return clone_project(p);
    }
  }
  std::string text = lossy_utf8(folder);
  std::string trimmed = normalize_project_path(text);
  // "/home/a/site/" gives "site". For "/" nothing follows the slash, and the text itself serves as
  // the name.
  auto slash = trimmed.rfind('/');
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty()) name = text;  // the root has no last component
  Project p;
  p.id = id;
  p.path = folder;
  p.name = name;
  p.status = ProjectStatus::Active;
  p.created_at = now_ms();
  p.accent = accent_for(id);
  store.projects.push_back(p);
  return p;
}

// Works on copies: the registry keeps its stored flag, and a folder that comes back is no longer
// shown as missing.
std::vector<Project> projects_snapshot(const std::vector<Project>& records) {
  std::vector<Project> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    Project c = clone_project(r);
    c.missing = !is_existing_folder(c.path);
    out.push_back(std::move(c));
  }
  return out;
}

// Opened projects first, the latest on top, then those never opened by lower-cased name. With A
// opened at 100, B at 200, and "zed" and "Alpha" never opened, the order is B, A, Alpha, zed.
// Equal entries keep their registry order.
ojson project_list(Store& store) {
  auto list = projects_snapshot(store.projects);
  // Lower-case each name once rather than on every comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(to_lower(list[i].name), i);
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const auto& a = list[x];
    const auto& b = list[y];
    if (a.last_opened_at.has_value() != b.last_opened_at.has_value()) return a.last_opened_at.has_value();
    // Both sides are set or both empty after the line above, so testing a is enough before reading
    // b.
    if (a.last_opened_at && *a.last_opened_at != *b.last_opened_at) return *a.last_opened_at > *b.last_opened_at;
    return keys[x].first < keys[y].first;
  });
  ojson out = ojson::array();
  for (auto i : order) out.push_back(project_to_json(list[i]));
  return out;
}

// The lock covers the change, the save and the listing, so the list returned shows this change and
// no later one. The callbacks below treat an unknown id as nothing to change, not as an error.
Result<ojson> change_registry(Store& store, const std::function<void(std::vector<Project>&)>& change) {
  std::lock_guard lock(store.m);
  auto saved = change_held<std::vector<Project>>(
      store.projects, change, [&](const std::vector<Project>&) { return save_projects_store(store); });
  if (!saved.ok()) return Err("cannot write: " + saved.error());
  return project_list(store);
}

void touch_project(Store& store, const std::string& id) {
  // Copied out so that the folder work below runs after the lock is released. It stays empty for
  // an unknown id, and then no folder is touched.
  std::optional<std::string> path;
  {
    std::lock_guard lock(store.m);
    for (auto& p : store.projects) {
      if (p.id == id) {
        p.last_opened_at = now_ms();
        p.status = ProjectStatus::Active;
        path = p.path;
        break;
      }
    }
    (void)save_projects_store(store);  // logged; opening goes on
  }
  if (path) ensure_project_folder(*path);
}

namespace {

struct ManagedEntry {
  // The exact line looked for in .gitignore, and the one written. Changing it adds a new line to
  // every project opened later and leaves the old one.
  const char* entry;
  std::vector<const char*> comments;
};

const std::vector<ManagedEntry>& managed_entries() {
  static const std::vector<ManagedEntry> entries = {
      {"logs/",
       {"Sortie d'exécution, et les transcriptions de conversation avec elle.",
        "Ça se régénère et ça ne se relit pas."}},
      {"conversations.json",
       {"L'état de mon poste : quels fils sont ouverts, dans quel cadre, de",
        "quelle couleur. Personne d'autre n'en veut, et les identifiants de",
        "session qu'il désigne vivent hors du dépôt — cloné, il ne rouvrirait",
        "rien. Il change aussi à chaque onglet ouvert ou fermé : versionné, il",
        "salit `git status` toute la journée."}},
      {"attachments/",
       {"Les images collées dans une conversation. Une conversation est",
        "éphémère ; une tâche ne l'est pas, et ses photos à elle sont dans", "captures/."}},
  };
  return entries;
}

}  // namespace

// Adds the managed entries that are absent and leaves the existing lines as they are. Each failure
// is silent, as a project must open without this file.
void ensure_project_folder(const fs::path& root) {
  fs::path folder = root / kDataFolderName;
  std::error_code ec;
  // Only the data folder, inside a root that exists: a missing root stays missing.
  if (!fs::is_directory(root, ec)) return;
  // A folder already there is not an error; ec is set only when it could not be made.
  fs::create_directory(folder, ec);
  if (ec) return;
  fs::path file = folder / ".gitignore";
  FileRead current = read_file(file);
  // A .gitignore we cannot read (or that is not UTF-8) is left alone rather than rebuilt from
  // empty, which would lose the user's lines.
  if (current.exists && (!current.bytes || !is_valid_utf8(*current.bytes))) return;
  std::string text = current.bytes.value_or("");

  std::vector<std::string> lines;
  {
    std::size_t start = 0;
    // Ends at the break: text without a final line feed still yields its last line, and empty text
    // yields one empty line. Carriage returns and outer spaces are dropped, so "logs/" is
    // recognised in a file with Windows line ends.
    while (start <= text.size()) {
      auto nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(trim(line));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  // Only a whole line counts: "# logs/" or "/logs/" does not stand for "logs/", which is then
  // added.
  std::vector<const ManagedEntry*> missing;
  for (const auto& e : managed_entries())
    if (std::find(lines.begin(), lines.end(), e.entry) == lines.end()) missing.push_back(&e);
  // The usual case after the first opening: no write, so git sees no change.
  if (missing.empty()) return;

  std::string out = text;
  // A last line without a line feed gets one, otherwise it would run into what is added.
  if (out.empty())
    out = std::string(kGitignoreHeader) + "\n";
  else if (out.back() != '\n')
    out += "\n";
  for (const auto* e : missing) {
    out += "\n";
    for (const char* c : e->comments) out += std::string("# ") + c + "\n";
    out += std::string(e->entry) + "\n";
  }
  (void)write_atomic(file, out);
}

namespace {

// Accepts the same two words as the registry reader; any other value stops the command before the
// list is touched.
Result<ProjectStatus> decode_status(const json& v) {
  if (!v.is_string()) return Err("invalid type: " + describe_json(v) + ", expected a string");
  auto s = v.get<std::string>();
  if (s == "active") return ProjectStatus::Active;
  if (s == "archived") return ProjectStatus::Archived;
  return Err("unknown variant `" + s + "`, expected `active` or `archived`");
}

}  // namespace

Result<ojson> list_projects_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  // Needed here because project_list does not lock.
  std::lock_guard lock(store->m);
  return project_list(*store);
}

Result<ojson> get_project_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("id"));
  auto p = find_project(*store, id);
  if (!p) return ojson(nullptr);
  // Changes only the copy; the registry is not saved.
  p->missing = !is_existing_folder(p->path);
  return project_to_json(*p);
}

Result<ojson> set_project_status_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("id"));
  auto status = TRY(a.record<ProjectStatus>("status", decode_status));
  return change_registry(*store, [&](std::vector<Project>& ps) {
    for (auto& p : ps)
      if (p.id == id) {
        p.status = status;
        break;
      }
  });
}

Result<ojson> rename_project_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("id"));
  auto name = trim(TRY(a.str("name")));
  return change_registry(*store, [&](std::vector<Project>& ps) {
    // A blank name keeps the old one, and the page still receives the list.
    if (name.empty()) return;
    for (auto& p : ps)
      if (p.id == id) {
        p.name = name;
        break;
      }
  });
}

Result<ojson> set_project_group_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("id"));
  // Trimmed first, so leading spaces do not use up the 40 characters. An empty result is stored
  // and leaves the project without a group.
  auto group = take_chars(trim(TRY(a.str("group"))), kGroupMaxChars);
  return change_registry(*store, [&](std::vector<Project>& ps) {
    for (auto& p : ps)
      if (p.id == id) {
        p.group = group;
        break;
      }
  });
}

Result<ojson> rename_project_group_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto from = TRY(a.str("from"));
  auto to = take_chars(trim(TRY(a.str("to"))), kGroupMaxChars);
  return change_registry(*store, [&](std::vector<Project>& ps) {
    // Every project of the group is changed, without stopping at the first. When the new name is
    // already in use, the two groups become one.
    for (auto& p : ps)
      if (p.group == from) p.group = to;
  });
}

// Removes the record only; the project's folder and files stay on disk.
Result<ojson> forget_project_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("id"));
  return change_registry(
      *store, [&](std::vector<Project>& ps) { std::erase_if(ps, [&](const Project& p) { return p.id == id; }); });
}

Result<ojson> reveal_in_explorer_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("id"));
  auto p = find_project(*store, id);
  if (!p) return ojson(nullptr);
  Opener* opener = a.app()->opener();
  // A missing opener takes the same path as a failed one: the reason goes to the log and the page
  // gets null in each case.
  auto r = opener ? opener->reveal(p->path) : Result<void>(Err("no file manager available"));
  if (!r.ok()) log::error(kTarget, "reveal impossible : " + r.error());
  return ojson(nullptr);
}

Result<ojson> open_external_command(Args& a) {
  auto url = TRY(a.str("url"));
  // Other schemes, such as file:, never reach the opener. The refusal is logged, and the page gets
  // the same null as after a success.
  if (!starts_with(url, "https://") && !starts_with(url, "http://")) {
    log::warn(kTarget, "link refused (scheme not allowed): " + url);
    return ojson(nullptr);
  }
  Opener* opener = a.app()->opener();
  auto r = opener ? opener->open_url(url) : Result<void>(Err("no browser available"));
  if (!r.ok()) log::error(kTarget, "ouverture du lien impossible : " + r.error());
  return ojson(nullptr);
}

Result<ojson> pick_project_command(Args& a) {
  auto app = a.app();
  auto store = TRY(a.state<Store>("store"));
  // The page names the dialog in its language; without a usable title it keeps its own.
  std::string title = "Choisir le dossier du projet";
  // The limit is 200 bytes, not characters, measured before trimming. A line break anywhere
  // rejects the title, even at its end.
  if (auto asked = TRY(a.opt_str("title"));
      asked && !trim(*asked).empty() && asked->size() <= 200 && asked->find_first_of("\r\n") == std::string::npos)
    title = trim(*asked);
  // The lock is taken only once the dialog has closed; held earlier, it would stop every other
  // project command while the user chooses.
  auto folder = TRY(blocking("file picker interrupted: ", [&]() -> Result<std::optional<fs::path>> {
    Dialogs* d = app->dialogs();
    if (!d) return std::optional<fs::path>();
    return d->pick_folder(title);
  }));
  if (!folder || folder->empty() || !folder->is_absolute()) return ojson(nullptr);
  std::lock_guard lock(store->m);
  Project p;
  // Done here and not through change_registry because the page needs the one project added or
  // found again, which the callback leaves in p, and not the list.
  auto saved = change_held<std::vector<Project>>(
      store->projects, [&](std::vector<Project>&) { p = add_project_folder(*store, folder->string()); },
      [&](const std::vector<Project>&) { return save_projects_store(*store); });
  if (!saved.ok()) return Err("cannot write: " + saved.error());
  return project_to_json(p);
}

}  // namespace pm
