#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "usage/usage.hpp"
#include "usage/usage_parts.hpp"

namespace pm {
namespace usage_parts {

ScanReader::ScanReader() : buf(new char[kChunkBytes + simdjson::SIMDJSON_PADDING]) {
  std::memset(buf.get(), 0, kChunkBytes + simdjson::SIMDJSON_PADDING);
  scanner.reserve(kLineRoom);
}

bool scan_from(const fs::path& log, std::uint64_t& offset, SessionScan& scan, ScanReader& reader) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(log.c_str(), "rb"));
  if (!f) return false;
  std::setvbuf(f.get(), nullptr, _IONBF, 0);  // read straight into the chunk buffer
  if (fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;

  ScanDelta delta;
  delta.seen = &scan.seen;
  LineScanner& scanner = reader.scanner;
  std::size_t& cap = reader.cap;
  std::unique_ptr<char[]>& buf = reader.buf;
  std::size_t used = 0;        // bytes in the buffer: an unfinished line carried over, then new ones
  std::uint64_t consumed = 0;  // bytes up to and including the last line feed handled
  for (;;) {
    if (used == cap) {
      // One line longer than the buffer: grow it for that line.
      std::size_t grown = cap * 2;
      std::unique_ptr<char[]> bigger(new char[grown + simdjson::SIMDJSON_PADDING]);
      std::memcpy(bigger.get(), buf.get(), used);
      buf = std::move(bigger);
      cap = grown;
    }
    std::size_t n = std::fread(buf.get() + used, 1, cap - used, f.get());
    if (n == 0) {
      if (std::ferror(f.get())) return false;  // the scan stays as it was
      break;
    }
    std::size_t before = used;
    used += n;
    auto* last = static_cast<const char*>(memrchr(buf.get() + before, '\n', n));
    if (!last) continue;
    std::size_t upto = static_cast<std::size_t>(last - buf.get()) + 1;
    scanner.block(buf.get(), upto, delta);
    consumed += upto;
    std::memmove(buf.get(), buf.get() + upto, used - upto);
    used -= upto;
  }
  if (consumed == 0) return true;
  for (auto& r : delta.rows) scan.counts[{r.model, r.sdk ? "sdk" : "cli"}].add(r.counts);
  scan.sidechains += delta.sidechains;
  offset += consumed;
  if (!delta.fresh.empty()) {
    auto& seen = scan.seen;
    std::size_t before = seen.size();
    if (before == 0) seen.reserve(delta.fresh.size());
    seen.insert(seen.end(), delta.fresh.begin(), delta.fresh.end());
    std::sort(seen.begin() + before, seen.end());
    std::inplace_merge(seen.begin(), seen.begin() + before, seen.end());
  }
  return true;
}

// The files of one session that changed since its scan was made. A file that shrank below its
// offset or whose counted bytes are no longer those read resets the scan first: the session is
// then read whole. `changed` is set when the scan's marks are to be updated.
std::vector<FileWork> session_work(const fs::path& log, SessionScan& scan, std::uint64_t& bytes, bool& changed) {
  auto parts = subagent_logs(log);
  std::vector<std::pair<const fs::path*, FileMark>> files;
  files.reserve(parts.size() + 1);
  files.emplace_back(&log, stat_mark(log));
  for (const auto& part : parts) files.emplace_back(&part, stat_mark(part));
  auto offset_of = [&](std::size_t i) -> std::uint64_t {
    if (i == 0) return scan.offset;
    auto it = scan.parts.find(parts[i - 1].native());
    return it == scan.parts.end() ? 0 : it->second;
  };
  std::vector<std::size_t> touched;
  bool reset = false;
  for (std::size_t i = 0; i < files.size() && !reset; ++i) {
    const auto& [file, now] = files[i];
    auto known = scan.marks.find(file->native());
    if (known != scan.marks.end() && known->second.size == now.size && known->second.mtime_ns == now.mtime_ns &&
        known->second.ctime_ns == now.ctime_ns && known->second.inode == now.inode)
      continue;  // untouched since it was read
    std::uint64_t offset = offset_of(i);
    if (now.size < offset || (known != scan.marks.end() && offset > 0 && known->second.inode != now.inode)) {
      reset = true;  // shrunk below what was read, or another file put in its place
    } else if (offset > 0) {
      auto seal = seal_of(*file, offset);
      if (!seal) continue;  // unreadable now: what was counted stays
      reset = known == scan.marks.end() || seal->first != known->second.head || seal->second != known->second.tail;
    }
    touched.push_back(i);
  }
  if (reset) {
    scan = SessionScan{};
    touched.clear();
    for (std::size_t i = 0; i < files.size(); ++i) touched.push_back(i);
  }
  changed = changed || !touched.empty();
  std::vector<FileWork> work;
  for (std::size_t i : touched) {
    const auto& [file, now] = files[i];
    std::uint64_t& offset = i == 0 ? scan.offset : scan.parts[file->native()];
    if (now.size > offset) bytes += now.size - offset;
    work.push_back({*file, &offset, now});
  }
  return work;
}

namespace {

// A file changed this recently may change again within the same tick of the file system's clock
// without its time moving: its mark keeps no time, so that the next call checks its bytes.
constexpr std::int64_t kRacyNs = 2'000'000'000;

// Below this many new bytes in all, one thread reads them all.
constexpr std::uint64_t kParallelBytes = 16 << 20;

}  // namespace

void scan_files(SessionScan& scan, const std::vector<FileWork>& files, ScanReader& reader) {
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& w : files) {
    if (w.mark.size > *w.offset && !scan_from(w.file, *w.offset, scan, reader)) continue;
    auto seal = seal_of(w.file, *w.offset);
    if (!seal) continue;
    bool racy = now - std::max(w.mark.mtime_ns, w.mark.ctime_ns) < kRacyNs;
    FileMark mark = w.mark;
    if (racy) mark.mtime_ns = mark.ctime_ns = -1;
    mark.head = seal->first, mark.tail = seal->second;
    scan.marks[w.file.native()] = mark;
  }
}

void scan_all(std::vector<SessionWork>& work, std::uint64_t bytes) {
  unsigned threads =
      std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), static_cast<unsigned>(work.size()));
  if (threads <= 1 || bytes < kParallelBytes) {
    ScanReader reader;
    for (auto& w : work) scan_files(*w.scan, w.files, reader);
    return;
  }
  // The largest sessions first, so that no thread is left with a big one at the end. Each
  // session's scan is its own: threads share only the index of the next session.
  std::sort(work.begin(), work.end(), [](const SessionWork& a, const SessionWork& b) { return a.bytes > b.bytes; });
  std::vector<ScanReader> readers(threads);  // made here, before any reading thread faults
  std::atomic<std::size_t> next{0};
  auto worker = [&](ScanReader& reader) {
    for (std::size_t i; (i = next.fetch_add(1)) < work.size();) scan_files(*work[i].scan, work[i].files, reader);
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(worker, std::ref(readers[i]));
  worker(readers[0]);
  for (auto& t : pool) t.join();
}

}  // namespace usage_parts

using namespace usage_parts;

void scan_session_usage(const fs::path& log, SessionScan& scan) {
  ScanReader reader;
  scan_from(log, scan.offset, scan, reader);
}

std::vector<fs::path> subagent_logs(const fs::path& session_log) {
  std::vector<fs::path> out;
  fs::path folder = session_log.parent_path() / session_log.stem() / "subagents";
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() == ".jsonl" && p.stem() != "" && it->is_regular_file(ec)) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void scan_session_with_subagents(const fs::path& log, SessionScan& scan) {
  std::uint64_t bytes = 0;
  bool changed = false;
  ScanReader reader;
  scan_files(scan, session_work(log, scan, bytes, changed), reader);
}

}  // namespace pm
