#pragma once
// The project registry: `projects.json` in the configuration folder, held in memory as the
// `Store`, and the opening of a project with its data folder `.pellow-marsk`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace pm {

class CommandTable;

enum class ProjectStatus { Active, Archived };

struct Project {
  std::string id;
  std::string path;  // the folder exactly as registered
  std::string name;
  ProjectStatus status = ProjectStatus::Active;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_opened_at;
  bool missing = false;
  std::uint8_t accent = 0;
  std::string group;

  bool operator==(const Project&) const = default;
};

struct Store {
  std::mutex m;
  fs::path file;
  std::vector<Project> projects;  // registry order: order of registration
  // Set when projects.json exists but could be neither read nor copied aside: this run then
  // never overwrites it.
  std::optional<std::string> save_blocked;
};

const char* status_name(ProjectStatus s);
ojson project_to_json(const Project& p);

// Id of a folder: the path text with trailing "/" removed (the root kept), hashed with 64-bit
// FNV-1a and written as 16 lowercase hex digits. Paths are case-sensitive here: no folding.
std::string normalize_project_path(std::string_view path);
std::string fnv1a_hex(std::string_view bytes);
std::uint64_t fnv1a(std::string_view bytes);
std::string project_id_for(std::string_view path);
std::uint8_t accent_for(std::string_view id);

Project clone_project(const Project& p);
// Lookup by id under the store's lock; a copy, so file work happens after the lock is released.
std::optional<Project> find_project(Store& store, const std::string& id);
// The failure of a command for an id the store does not hold: "unknown project: <id>", or in
// the commands that answer in French "projet inconnu : <id>". Written once, here.
Error unknown_project(const std::string& id);
Error unknown_project_in_french(const std::string& id);

// The text of `projects.json` and back: strict (a key given twice, a missing required member or
// a wrong type makes the whole file unreadable).
Result<std::vector<Project>> parse_registry(std::string_view text);
Result<std::string> registry_text(const std::vector<Project>& projects);

Result<std::shared_ptr<Store>> load_projects_store(const App& app);
// Caller holds the lock. Failures are logged and answered (most callers only log them).
Result<void> save_projects_store(Store& store);
// Caller holds the lock; does not save.
Project add_project_folder(Store& store, const std::string& folder);
std::vector<Project> projects_snapshot(const std::vector<Project>& records);
// The sorted list with fresh `missing`; caller holds the lock.
ojson project_list(Store& store);
// The frame of every command that changes the registry: apply, save, answer the list. A failed
// save puts the registry back as it was and answers "cannot write: …".
Result<ojson> change_registry(Store& store, const std::function<void(std::vector<Project>&)>& change);

void touch_project(Store& store, const std::string& id);
void ensure_project_folder(const fs::path& root);
extern const char* const kDataFolderName;  // ".pellow-marsk"
extern const char* const kGitignoreHeader;

// Every command of the folder (commands.cpp).
void register_projects_commands(CommandTable& table);

}  // namespace pm
