#pragma once
// The folders a project's stores make go below the project's folder and never make it: a
// folder the person moved or deleted is not made again, empty, by the next write into it.

#include <filesystem>
#include <system_error>

#include "core/result.hpp"

namespace pm {

// The project's folder is there: an existing folder, links followed (the test that marks a
// project missing in the list). Otherwise "the project's folder is gone: <root>".
Result<void> project_folder_present(const std::filesystem::path& root);

// Makes `folder` and its missing parents below `root`, one step at a time from an open handle
// of `root`, so that a root removed meanwhile is not made again. `folder` must lie below `root`
// as written. The system's error in `ec` when a step fails.
void make_folders_below(const std::filesystem::path& root, const std::filesystem::path& folder, std::error_code& ec);

}  // namespace pm
