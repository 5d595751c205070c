/*
 * Turns POSIX file calls into Result values that carry the errno text, and hands out opened
 * descriptors as FileHandle owners. Metadata from a path or a handle is converted in one place,
 * and bounded and whole reads share one loop over read_some. Nothing is remembered between calls:
 * the position belongs to the open file, so each read or write goes on where the last one stopped.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pm {

namespace {

Error os_error(int err) { return Err(std::strerror(err)); }

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode) ? FileKind::Regular : S_ISDIR(st.st_mode) ? FileKind::Folder : FileKind::Other;
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Keeps setuid, setgid and sticky beside the nine permission bits; the file type is dropped.
  info.mode = st.st_mode & 07777;
  // Widened before multiplying: 2 s and 5 ns give 2'000'000'005.
  info.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.ctime_ns = std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

// `size_hint` only reserves memory. The end is a read of 0 bytes, so a file that grows, or reports
// size 0 as many under /proc do, is still read through.
Result<std::string> read_rest(const FileHandle& file, std::size_t limit, std::uint64_t size_hint) {
  std::string out;
  if (size_hint > 0) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_hint, limit)));
  char buf[65536];
  while (out.size() < limit) {
    // Asks for no more than is left: with a limit of 100000 and 65536 bytes in, the next read
    // takes at most 34464.
    std::size_t n = TRY(read_some(file, std::span<char>(buf, std::min(sizeof buf, limit - out.size()))));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() { (void)close(); }

Result<void> FileHandle::close() {
  if (fd_ < 0) return {};
  // Cleared before the call, so a failed close is not repeated by the destructor, when the number
  // may already belong to another open file.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

Result<FileInfo> file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  return info_of(st);
}

Result<FileInfo> file_info(const FileHandle& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return os_error(errno);
  return info_of(st);
}

bool folder_writable(const std::filesystem::path& folder) {
  // AT_EACCESS asks for the effective user, as a real open would; a new entry needs both write and
  // search permission.
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

Result<FileHandle> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return FileHandle(fd);
}

Result<FileHandle> open_regular_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_error(errno);
  FileHandle file(fd);
  // Read from the descriptor, not the path, so the file judged is the one that will be read even
  // if the name is replaced meanwhile.
  FileInfo info = TRY(file_info(file));
  if (info.kind == FileKind::Folder) return os_error(EISDIR);
  if (info.kind != FileKind::Regular) return Err(kNotRegularFile);
  // Back to ordinary reads (for a regular file the flag changes nothing, but callers need not know).
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Result<FileHandle> open_truncated(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return os_error(errno);
  return FileHandle(fd);
}

Result<NewFile> create_new_file(const std::function<std::filesystem::path(int attempt)>& name, int attempts,
                                unsigned mode) {
  // The error reported when `attempts` is zero or less and nothing is tried.
  int err = EEXIST;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::filesystem::path path = name(attempt);
    // O_EXCL makes the test for a free name and the creation one step, so two processes cannot
    // both get the same name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return NewFile{FileHandle(fd), std::move(path)};
    err = errno;
    if (err != EEXIST) break;
  }
  return os_error(err);
}

Result<std::size_t> read_some(const FileHandle& file, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that arrives before any byte is read only repeats the call.
    if (errno != EINTR) return os_error(errno);
  }
}

Result<std::string> read_up_to(const FileHandle& file, std::size_t limit) {
  // Failed metadata costs only the reservation; the read still goes ahead.
  auto info = file_info(file);
  return read_rest(file, limit, info.ok() ? info->size : 0);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  FileHandle file = TRY(open_for_reading(path));
  auto info = file_info(file);
  if (info.ok() && info->kind == FileKind::Folder) return os_error(EISDIR);
  return read_rest(file, std::string().max_size(), info.ok() ? info->size : 0);
}

Result<void> write_all(const FileHandle& file, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A write may take only part: if 4 of 10 bytes go out, the next round sends the other 6. After
    // an error, the bytes already written stay in the file.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> copy_contents(const FileHandle& from, const FileHandle& to) {
  char buf[1 << 16];
  for (;;) {
    std::size_t n = TRY(read_some(from, std::span<char>(buf, sizeof buf)));
    if (n == 0) return {};
    TRY(write_all(to, std::string_view(buf, n)));
  }
}

Result<void> set_mode(const FileHandle& file, unsigned mode) {
  // Unlike the mode given at creation, this one is not reduced by the umask.
  if (::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) return os_error(errno);
  return {};
}

Result<void> sync_file(const FileHandle& file) {
  if (::fsync(file.fd()) != 0) return os_error(errno);
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  // The parent path of a bare file name is empty, which means the current folder.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Replaces an existing target in one step, but fails across file systems.
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  return {};
}

// The lock goes when the open file is closed, so `file` must outlive the work it protects.
Result<bool> try_lock_file(const FileHandle& file, FileLock kind) {
  int op = (kind == FileLock::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(file.fd(), op) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return os_error(errno);
  }
  return true;
}

}  // namespace pm
