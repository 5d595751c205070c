#pragma once
// Paths inside a project: its data folder, and the containment test that every command which
// takes a path from the page applies (canonical file under the canonical root).

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "projects/projects.hpp"

namespace pm {

// The project's `.pellow-marsk` folder, or nothing for an unknown id. Creates nothing.
std::optional<fs::path> project_data_dir(Store& store, const std::string& id);
// The project's folder as registered, or the unknown-project error.
Result<fs::path> project_root(Store& store, const std::string& id);
// `name` under the project's `.pellow-marsk` folder, or the unknown-project error, or the
// `confined` refusal. Creates nothing.
Result<fs::path> project_data_file(Store& store, const std::string& id, const fs::path& name);

// Refuses a path of the project's own stores that links lead outside the project (the data
// folder, a file in it, or a dangling link): "<path> mène hors du projet".
Result<void> confined(const fs::path& root, const fs::path& path);

// The root with links followed; the stored form when that fails.
fs::path canonical_root(const fs::path& root);
// True when `path` is `root` or lies under it, compared component by component.
bool lies_under(const fs::path& path, const fs::path& root);
// `path` relative to the canonical root ("/" separators, as the platform's); the whole path
// when it is not under the root. Never fails.
std::string relative_to_root(const fs::path& root, const fs::path& path);

// Canonical form of `path` when it resolves inside the project; nothing when it does not resolve,
// `outside` set when it resolves elsewhere.
struct Inside {
  std::optional<fs::path> path;
  bool outside = false;
};
Inside resolve_inside(const fs::path& root, const fs::path& path);

}  // namespace pm
