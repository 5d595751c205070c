/*
 * Checks that a project's folder exists and makes folders beneath it, walking down one name at a
 * time with each new handle taking its parent's place.
 */
#include "platform/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"
#include "platform/files.hpp"

namespace pm {

namespace fs = std::filesystem;

Result<void> project_folder_present(const fs::path& root) {
  struct stat st {};
  if (!root.empty() && ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return Err("the project's folder is gone: " + lossy_utf8(root.native()));
}

void make_folders_below(const fs::path& root, const fs::path& folder, std::error_code& ec) {
  ec.clear();
  fs::path rel = folder.lexically_normal().lexically_relative(root.lexically_normal());
  // Compared as text only: below /p, /p/a/../b gives b, while /q gives ../q and is refused.
  if (rel.empty() || *rel.begin() == "..") {
    ec = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  FileHandle at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.is_open()) {
    ec = std::error_code(errno, std::system_category());
    return;
  }
  for (const auto& step : rel) {
    if (step == ".") continue;
    // An existing name is accepted here; if it is not a folder, the O_DIRECTORY open below fails.
    if (::mkdirat(at.fd(), step.c_str(), 0777) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::system_category());
      return;
    }
    FileHandle next(::openat(at.fd(), step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next.is_open()) {
      ec = std::error_code(errno, std::system_category());
      return;
    }
    at = std::move(next);
  }
}

}  // namespace pm
