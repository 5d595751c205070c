/*
 * Writes the bytes to a temporary file in the target folder, syncs and closes it, then renames it
 * to the first free name, so no existing file is replaced and no half-written one appears.
 */
#include "platform/new_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace pm {

namespace {

std::atomic<std::uint64_t> g_counter{0};

std::string sys_error(int err) { return std::strerror(err); }

}  // namespace

Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder, const std::string& stem,
                                             const std::string& ext, std::string_view bytes) {
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = folder / ("." + stem + ext + "." + std::to_string(::getpid()) + "-" + std::to_string(g_counter++) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) return Err(sys_error(errno));
  }
  // Takes the error by value, since close and unlink may change errno.
  auto fail = [&](int err) -> Result<std::filesystem::path> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Err(sys_error(err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    // Linux frees the descriptor even when close fails; closing it again in `fail` could hit
    // another thread's file.
    fd = -1;
    return fail(errno);
  }
  fd = -1;
  for (std::uint64_t n = 1;; ++n) {
    // Stem `a` with ext `.txt` tries a.txt, then a-2.txt, a-3.txt.
    auto target = folder / (n == 1 ? stem + ext : stem + "-" + std::to_string(n) + ext);
    // The kernel checks and renames in one step: a name taken meanwhile gives EEXIST, and the next
    // number is tried.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST || n >= 100000) return fail(errno);
  }
}

}  // namespace pm
