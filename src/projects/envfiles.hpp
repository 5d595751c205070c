#pragma once
// Environment files (`.env`, `.env.*`, `.dev.vars`, `.dev.vars.*`) of one folder of a project:
// listed with their variable counts and git status, read and written whole.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "projects/projects.hpp"

namespace pm {

bool env_name_accepted(std::string_view name);
// Lines that are neither blank nor comments and that hold "=".
std::size_t count_env_entries(std::string_view text);
// `git ls-files --error-unmatch -- <name>` in `folder` succeeds.
bool git_tracks(const fs::path& folder, const std::string& name);

}  // namespace pm
