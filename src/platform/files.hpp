#pragma once
// Files through the system's calls, each wrapped once here: opening, exclusive creation,
// reading (whole or bounded), writing, syncing, renaming, removing and the metadata. Every
// error is the system's description ("No such file or directory"); callers put their own
// phrase in front.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace pm {

// An open file, closed with the object.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Hands the descriptor over; the caller closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now: a failure can mean that written bytes never reached the file.
  Result<void> close();

 private:
  int fd_ = -1;
};

enum class FileKind { Regular, Folder, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  unsigned mode = 0;          // permission bits
  std::int64_t mtime_ns = 0;  // last modification, nanoseconds since 1970
  std::int64_t ctime_ns = 0;  // last change of content or attributes; no program can set it back
  std::uint64_t inode = 0;
};

// Links are followed.
Result<FileInfo> file_info(const std::filesystem::path& path);
Result<FileInfo> file_info(const FileHandle& file);

// Whether this process may create and rename files in `folder` (its permissions, a read-only
// file system). Asks only; nothing is written.
bool folder_writable(const std::filesystem::path& folder);

Result<FileHandle> open_for_reading(const std::filesystem::path& path);
// Opens a regular file for reading (links followed). Anything else is refused before a byte is
// read, and the open itself never waits: a FIFO without a writer would otherwise hold the
// caller for good. A folder gives "Is a directory", a FIFO, device or socket
// `kNotRegularFile`.
Result<FileHandle> open_regular_file(const std::filesystem::path& path);
inline constexpr const char* kNotRegularFile = "not a regular file";
// Opens for writing, emptied, or created with `mode` (less the umask).
Result<FileHandle> open_truncated(const std::filesystem::path& path, unsigned mode);

struct NewFile {
  FileHandle file;
  std::filesystem::path path;
};
// Creates a file for writing, with `mode` (less the umask), under the first free name among
// `name(0)`, `name(1)`, … `name(attempts - 1)`. A name already taken, by a file, a folder or a
// link (never followed), is passed over; when every one was, the error is "File exists".
Result<NewFile> create_new_file(const std::function<std::filesystem::path(int attempt)>& name, int attempts,
                                unsigned mode);

// One read into `buffer`: the count, 0 at the end of the file.
Result<std::size_t> read_some(const FileHandle& file, std::span<char> buffer);
// Reads from the current position to the end, or until `limit` bytes are in.
Result<std::string> read_up_to(const FileHandle& file, std::size_t limit);
// The file's bytes; a folder gives "Is a directory".
Result<std::string> read_whole_file(const std::filesystem::path& path);

Result<void> write_all(const FileHandle& file, std::string_view bytes);
// Copies from the current position of `from` to its end.
Result<void> copy_contents(const FileHandle& from, const FileHandle& to);
Result<void> set_mode(const FileHandle& file, unsigned mode);
Result<void> sync_file(const FileHandle& file);
// Syncs a folder so that a rename inside it survives a power cut; failures are ignored.
void sync_folder(const std::filesystem::path& folder);

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a name that is not a folder; a name already gone counts as removed.
Result<void> remove_file(const std::filesystem::path& path);

// An advisory lock on an open file (flock: held by the open file, not the process, so two opens in
// one process contend too), taken without waiting. False when another holder's lock is in the way.
enum class FileLock { Shared, Exclusive };
Result<bool> try_lock_file(const FileHandle& file, FileLock kind);

}  // namespace pm
