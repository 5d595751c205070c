/*
 * Stores session scans as one binary file and reads them back, all or nothing. The layout has no
 * field names: encode_usage_index and decode_usage_index must agree on every field and its order,
 * from the magic text through each session's counts, replies, parts and marks to the closing
 * checksum. Decoding checks the sum first, then bounds each count by the bytes left, and gives up
 * on the first mismatch. write_index replaces the file by a rename, so a reader finds the old
 * index or the new one.
 */
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "usage/usage.hpp"
#include "usage/usage_parts.hpp"

namespace pm {
namespace {

// A change of the layout needs a change of this text: the checksum alone would accept bytes laid
// out in another way.
constexpr std::string_view kIndexMagic = "pellow-marsk usage index 2\n";
// A bound on what one index may claim, so that a damaged one cannot ask for the memory.
constexpr std::uint64_t kIndexMaxItems = 1u << 26;

class IndexWriter {
 public:
  // Raw bytes in the machine's own order, which IndexReader::u64 copies back the same way.
  void u64(std::uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  // The length comes first, so the text may hold any byte; "abc" takes 8 + 3 = 11 bytes.
  void text(std::string_view t) {
    u64(t.size());
    out_.append(t);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class IndexReader {
 public:
  // Only a view: the bytes must outlive the reader.
  explicit IndexReader(std::string_view in) : in_(in) {}
  bool u64(std::uint64_t& v) {
    if (in_.size() < sizeof v) return false;
    std::memcpy(&v, in_.data(), sizeof v);
    in_.remove_prefix(sizeof v);
    return true;
  }
  bool i64(std::int64_t& v) {
    std::uint64_t u;
    if (!u64(u)) return false;
    v = static_cast<std::int64_t>(u);
    return true;
  }
  // A count of items of at least `item_bytes` each that the rest can hold.
  bool count(std::uint64_t& n, std::size_t item_bytes) {
    // The cap is tested before the product, which therefore cannot overflow: 2^26 items of 64
    // bytes is 2^32. With 40 bytes left and items of 16, a count of 2 passes and 3 fails.
    return u64(n) && n <= kIndexMaxItems && n * item_bytes <= in_.size();
  }
  bool text(std::string& t) {
    std::uint64_t n;
    if (!count(n, 1)) return false;
    t.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// The index's checksum: four lanes of 8-byte words, each step a bijection of its lane, so that a
// change confined to one word always changes the sum. Fast enough to cost nothing beside the
// read of the logs it stands for.
std::uint64_t index_checksum(std::string_view bytes) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
  std::uint64_t lane[4] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull};
  auto step = [&](std::uint64_t& h, std::uint64_t w) {
    h ^= w;
    // A rotation by 29 (29 + 35 = 64) and a multiplication by an odd number can both be undone,
    // which is what makes the step a bijection.
    h = (h << 29 | h >> 35) * kMul;
  };
  std::size_t i = 0, n = bytes.size();
  for (; i + 32 <= n; i += 32)
    for (int l = 0; l < 4; ++l) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i + 8 * l, 8);
      step(lane[l], w);
    }
  // The last 0 to 31 bytes, a short word padded with zeros. Of 43 bytes, 32 go through the loop
  // above, 8 into lane 0 and 3 into lane 1.
  for (int l = 0; i < n; ++l, i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data() + i, std::min<std::size_t>(8, n - i));
    step(lane[l], w);
  }
  // Starting from the length tells apart inputs that the zero padding makes alike, such as three
  // bytes and the same three followed by a zero.
  std::uint64_t h = n;
  for (std::uint64_t v : lane) step(h, v);
  return h ^ (h >> 31);
}

}  // namespace

namespace usage_parts {

fs::path index_path(const fs::path& folder, const fs::path& project_root) {
  return folder / "usage" / fmt::format("{:016x}.index", fnv1a(project_root.native()));
}

// Whole or not at all, as a store, but without waiting for the disk: an index lost in a power
// cut only means reading the logs again.
Result<void> write_index(const fs::path& file, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  // In the folder of the target, so that the rename stays within one file system; the counter sets
  // this process's writes apart.
  fs::path temp = file.parent_path() / atomic_temp_name(file, counter++);
  auto out = TRY(open_truncated(temp, 0600));
  auto written = write_all(out, bytes);
  // Closed before the rename, so that an error reported only on closing still keeps the old index
  // in place.
  if (written.ok()) written = out.close();
  if (written.ok()) written = rename_file(temp, file);
  if (!written.ok()) (void)remove_file(temp);
  return written;
}

}  // namespace usage_parts

std::string encode_usage_index(const std::vector<std::pair<std::string, const SessionScan*>>& scans) {
  IndexWriter w;
  w.text(kIndexMagic);
  w.u64(scans.size());
  for (const auto& [path, scan] : scans) {
    w.text(path);
    w.u64(scan->offset);
    w.u64(scan->sidechains);
    w.u64(scan->counts.size());
    for (const auto& [key, c] : scan->counts) {
      w.text(key.first);
      w.text(key.second);
      for (std::uint64_t v : {c.messages, c.input, c.write_5m, c.write_1h, c.read, c.output}) w.u64(v);
    }
    w.u64(scan->seen.size());
    for (std::uint64_t k : scan->seen) w.u64(k);
    w.u64(scan->parts.size());
    for (const auto& [part, offset] : scan->parts) {
      w.text(part);
      w.u64(offset);
    }
    w.u64(scan->marks.size());
    for (const auto& [file, m] : scan->marks) {
      w.text(file);
      w.u64(m.size);
      // The signed times pass through unsigned words unchanged; i64 turns them back, also when
      // negative.
      w.u64(static_cast<std::uint64_t>(m.mtime_ns));
      w.u64(static_cast<std::uint64_t>(m.ctime_ns));
      w.u64(m.inode);
      w.u64(m.head);
      w.u64(m.tail);
    }
  }
  std::string out = w.take();
  std::uint64_t sum = index_checksum(out);
  out.append(reinterpret_cast<const char*>(&sum), sizeof sum);
  return out;
}

std::optional<std::map<std::string, SessionScan>> decode_usage_index(std::string_view bytes) {
  std::uint64_t sum;
  if (bytes.size() < sizeof sum) return std::nullopt;
  std::memcpy(&sum, bytes.data() + bytes.size() - sizeof sum, sizeof sum);
  bytes.remove_suffix(sizeof sum);
  if (index_checksum(bytes) != sum) return std::nullopt;
  IndexReader r(bytes);
  std::string magic;
  if (!r.text(magic) || magic != kIndexMagic) return std::nullopt;
  std::map<std::string, SessionScan> out;
  std::uint64_t sessions;
  // The smallest session is seven words: the path's length, offset, side chains and four list
  // counts.
  if (!r.count(sessions, 8 * 7)) return std::nullopt;
  for (std::uint64_t s = 0; s < sessions; ++s) {
    std::string path;
    SessionScan scan;
    std::uint64_t n;
    // A counts item takes at least eight words: two text lengths and six numbers.
    if (!r.text(path) || !r.u64(scan.offset) || !r.u64(scan.sidechains) || !r.count(n, 8 * 8)) return std::nullopt;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string model, origin;
      UsageCounts c;
      if (!r.text(model) || !r.text(origin) || !r.u64(c.messages) || !r.u64(c.input) || !r.u64(c.write_5m) ||
          !r.u64(c.write_1h) || !r.u64(c.read) || !r.u64(c.output))
        return std::nullopt;
      scan.counts[{std::move(model), std::move(origin)}] = c;
    }
    if (!r.count(n, 8)) return std::nullopt;
    // count() has shown that n words are really there, so the allocation is no larger than the
    // input.
    scan.seen.resize(n);
    for (auto& k : scan.seen)
      if (!r.u64(k)) return std::nullopt;
    // SessionScan promises sorted replies, so a list out of order rejects the index.
    if (!std::is_sorted(scan.seen.begin(), scan.seen.end())) return std::nullopt;
    if (!r.count(n, 16)) return std::nullopt;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string part;
      std::uint64_t offset;
      if (!r.text(part) || !r.u64(offset)) return std::nullopt;
      scan.parts[std::move(part)] = offset;
    }
    // 56 bytes are the name's length and the six fields of a mark.
    if (!r.count(n, 56)) return std::nullopt;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string file;
      FileMark m;
      if (!r.text(file) || !r.u64(m.size) || !r.i64(m.mtime_ns) || !r.i64(m.ctime_ns) || !r.u64(m.inode) ||
          !r.u64(m.head) || !r.u64(m.tail))
        return std::nullopt;
      scan.marks[std::move(file)] = m;
    }
    out[std::move(path)] = std::move(scan);
  }
  // Bytes left over mean that the layout was not the expected one.
  if (!r.done()) return std::nullopt;
  return out;
}

}  // namespace pm
