#pragma once
// The parts of usage that its files share, for this folder's files alone: what one log line
// brings and its two readers, the scan of a log's new lines, the seals of what was read, and the
// index file's place and write.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "usage/usage.hpp"

namespace pm::usage_parts {

namespace fs = std::filesystem;

constexpr const char* kUnknownModel = "unknown model";
// The agent's own stand-in replies (an interruption, an API error): no model answered them.
constexpr std::string_view kSyntheticModel = "<synthetic>";
// The appended part of a log is read in pieces of this size (a longer line grows the buffer):
// small enough to stay in the core's cache between the copy from the page cache and the parse.
constexpr std::size_t kChunkBytes = 256 << 10;
// The longest line a reader's parser has room for before it reads.
constexpr std::size_t kLineRoom = 256 << 10;

// What one assistant line brings, by whichever parser read it.
struct LineUsage {
  bool assistant = false;
  bool sidechain = false;
  std::string model = kUnknownModel;
  bool sdk = false;
  bool has_usage = false;
  UsageCounts counts;
  std::optional<std::uint64_t> reply;  // the reply's key, when the line names its message id
  // A forked session's log begins with copies of its parent's lines, each marked `forkedFrom`:
  // those replies are the parent's, counted in the parent's log.
  bool forked = false;
};

// The counts one scan adds, kept apart until the scan has read everything it could.
struct ScanDelta {
  struct Row {
    std::string model;
    bool sdk;
    UsageCounts counts;
  };
  std::vector<Row> rows;  // a log uses few models: a short list beats a map here
  std::uint64_t sidechains = 0;
  const std::vector<std::uint64_t>* seen = nullptr;  // the replies of earlier scans, sorted
  std::unordered_set<std::uint64_t> fresh;           // and those of this one

  // True the first time a reply is met for this purpose (bit 0: 0 usage, 1 sub-agent answer).
  bool first(const std::optional<std::uint64_t>& reply, std::uint64_t purpose) {
    if (!reply) return true;  // a line without a message id counts alone
    std::uint64_t k = *reply | purpose;
    if (seen && std::binary_search(seen->begin(), seen->end(), k)) return false;
    return fresh.insert(k).second;
  }

  void add(const LineUsage& u) {
    if (u.forked) return;
    if (u.sidechain && first(u.reply, 1)) ++sidechains;
    if (!u.has_usage || u.model == kSyntheticModel || !first(u.reply, 0)) return;
    Row* row = nullptr;
    for (auto& r : rows)
      if (r.sdk == u.sdk && r.model == u.model) row = &r;
    if (!row) row = &rows.emplace_back(Row{u.model, u.sdk, {}});
    UsageCounts c = u.counts;
    c.messages = 1;
    row->counts.add(c);
  }
};

// Reads the assistant lines of a log's bytes into a delta: each through simdjson, which
// validates the whole line, or, for what simdjson does not take (invalid UTF-8 once replaced,
// integers beyond 64 bits), through nlohmann. Both read the same fields the same way.
class LineScanner {
 public:
  // `data` must stay readable for simdjson::SIMDJSON_PADDING bytes past `len`.
  void line(const char* data, std::size_t len, ScanDelta& delta);
  // Every complete line of [data, data + len), which ends with a line feed.
  void block(const char* data, std::size_t len, ScanDelta& delta);
  // Makes room for lines up to `len` bytes, so that parsing them allocates nothing.
  void reserve(std::size_t len) {
    auto failed = parser_.allocate(len);  // without the room, parsing makes it
    (void)failed;
  }

 private:
  simdjson::dom::parser parser_;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A path as text for the log.
std::string path_text(const fs::path& p);

// What one reading thread keeps from file to file: its chunk buffer and its parser. The reading
// threads' readers are made, and their buffers touched, before the threads start: a page fault
// or heap growth in one reading thread takes the process's memory map lock and stalls the
// faults of all the others, for long on a loaded machine.
struct ScanReader {
  ScanReader();
  std::size_t cap = kChunkBytes;
  std::unique_ptr<char[]> buf;
  LineScanner scanner;
};

// Reads `log` from `offset` into `scan`, moving `offset` past the last line feed read. False when
// the log could not be opened or read (the scan is then as it was).
bool scan_from(const fs::path& log, std::uint64_t& offset, SessionScan& scan, ScanReader& reader);

// ---- Seals: what a file looked like when it was read.

// A file's size, times and inode; all 0 when they cannot be read.
FileMark stat_mark(const fs::path& p);
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 0xcbf29ce484222325ull);
// The hashes of the first and of the last bytes of [0, offset) of `p`; none when they cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> seal_of(const fs::path& p, std::uint64_t offset);

// ---- A session's files to read.

// One file of a session to read from its offset, with its size and time as listed.
struct FileWork {
  fs::path file;
  std::uint64_t* offset;
  FileMark mark;
};

// The files of one session that changed since its scan was made. A file that shrank below its
// offset or whose counted bytes are no longer those read resets the scan first: the session is
// then read whole. `changed` is set when the scan's marks are to be updated.
std::vector<FileWork> session_work(const fs::path& log, SessionScan& scan, std::uint64_t& bytes, bool& changed);
// Reads one session's changed files and marks each as read.
void scan_files(SessionScan& scan, const std::vector<FileWork>& files, ScanReader& reader);
// The files of one session to read, in order, into its scan.
struct SessionWork {
  SessionScan* scan;
  std::vector<FileWork> files;
  std::uint64_t bytes;
};
// Reads every session's files, on several threads when there is much to read.
void scan_all(std::vector<SessionWork>& work, std::uint64_t bytes);

// ---- The index, kept in the cache folder across starts.

// The project's index file in `folder`.
fs::path index_path(const fs::path& folder, const fs::path& project_root);
// Whole or not at all, as a store, but without waiting for the disk.
Result<void> write_index(const fs::path& file, std::string_view bytes);

}  // namespace pm::usage_parts
