#include "usage/usage.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/app.hpp"
#include "core/commands.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "projects/projects.hpp"
#include "usage/command_bodies.hpp"
#include "usage/sessions.hpp"

namespace pm {
namespace {

constexpr const char* kUnknownModel = "unknown model";
// The agent's own stand-in replies (an interruption, an API error): no model answered them.
constexpr std::string_view kSyntheticModel = "<synthetic>";
constexpr std::string_view kAssistantNeedle = "\"assistant\"";
// The appended part of a log is read in pieces of this size (a longer line grows the buffer).
constexpr std::size_t kChunkBytes = 4 << 20;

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

// The key of a reply: its message id with the request id of the line. The lowest bit is left
// for the scan to tell "usage counted" from "sub-agent answer counted".
std::uint64_t reply_key(std::string_view message_id, std::string_view request_id) {
  std::hash<std::string_view> hash;
  std::uint64_t a = hash(message_id), b = hash(request_id);
  return (a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2))) & ~std::uint64_t(1);
}

// ---- simdjson: the fast path (validates the whole line; the last of duplicate keys wins, as
// with the fallback parser)

std::uint64_t count_of(simdjson::dom::element v) {
  std::int64_t i;
  if (v.type() == simdjson::dom::element_type::INT64 && !v.get_int64().get(i)) return i >= 0 ? std::uint64_t(i) : 0;
  std::uint64_t u;
  if (v.type() == simdjson::dom::element_type::UINT64 && !v.get_uint64().get(u)) return u;
  return 0;
}

void read_counts(simdjson::dom::element usage, UsageCounts& c) {
  simdjson::dom::object o;
  if (usage.get_object().get(o)) return;
  bool has_creation = false;
  std::uint64_t legacy_write = 0, w5 = 0, w1 = 0;
  for (auto field : o) {
    std::string_view k = field.key;
    if (k == "input_tokens")
      c.input = count_of(field.value);
    else if (k == "cache_read_input_tokens")
      c.read = count_of(field.value);
    else if (k == "output_tokens")
      c.output = count_of(field.value);
    else if (k == "cache_creation_input_tokens")
      legacy_write = count_of(field.value);
    else if (k == "cache_creation") {
      has_creation = true;
      w5 = w1 = 0;
      simdjson::dom::object cc;
      if (!field.value.get_object().get(cc))
        for (auto f : cc) {
          if (f.key == "ephemeral_5m_input_tokens")
            w5 = count_of(f.value);
          else if (f.key == "ephemeral_1h_input_tokens")
            w1 = count_of(f.value);
        }
    }
  }
  c.write_5m = has_creation ? w5 : legacy_write;
  c.write_1h = has_creation ? w1 : 0;
}

bool read_line_fast(simdjson::dom::element doc, LineUsage& out) {
  simdjson::dom::object o;
  if (doc.get_object().get(o)) return true;
  simdjson::dom::element type, sidechain, entry, message, request;
  bool has_type = false, has_side = false, has_entry = false, has_message = false, has_request = false;
  for (auto field : o) {
    std::string_view k = field.key;
    if (k == "type")
      type = field.value, has_type = true;
    else if (k == "isSidechain")
      sidechain = field.value, has_side = true;
    else if (k == "entrypoint")
      entry = field.value, has_entry = true;
    else if (k == "message")
      message = field.value, has_message = true;
    else if (k == "requestId")
      request = field.value, has_request = true;
    else if (k == "forkedFrom")
      out.forked = true;
  }
  std::string_view s;
  if (!has_type || type.get_string().get(s) || s != "assistant") return true;
  out.assistant = true;
  bool b = false;
  out.sidechain = has_side && !sidechain.get_bool().get(b) && b;
  out.sdk = has_entry && !entry.get_string().get(s) && starts_with(s, "sdk");
  simdjson::dom::object m;
  if (!has_message || message.get_object().get(m)) return true;
  simdjson::dom::element usage;
  std::string_view message_id;
  bool has_id = false;
  for (auto field : m) {
    if (field.key == "model") {
      out.model = field.value.get_string().get(s) ? std::string(kUnknownModel) : std::string(s);
    } else if (field.key == "usage") {
      usage = field.value;
      out.has_usage = true;
    } else if (field.key == "id") {
      has_id = !field.value.get_string().get(message_id);
    }
  }
  if (has_id) {
    std::string_view request_id;
    if (!has_request || request.get_string().get(request_id)) request_id = {};
    out.reply = reply_key(message_id, request_id);
  }
  if (out.has_usage) read_counts(usage, out.counts);
  return true;
}

// ---- nlohmann: the fallback for what simdjson does not take (invalid UTF-8 once replaced,
// integers beyond 64 bits)

std::uint64_t count_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return std::max<std::int64_t>(v.get<std::int64_t>(), 0);
  return 0;
}

bool read_line_slow(std::string_view line, LineUsage& out) {
  auto parsed = parse_lenient(lossy_utf8(line));
  if (!parsed.ok()) return false;
  json doc = std::move(*parsed);
  if (!doc.is_object()) return true;
  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string() || type->get_ref<const std::string&>() != "assistant") return true;
  out.assistant = true;
  out.forked = doc.contains("forkedFrom");
  auto side = doc.find("isSidechain");
  out.sidechain = side != doc.end() && side->is_boolean() && side->get<bool>();
  auto entry = doc.find("entrypoint");
  out.sdk = entry != doc.end() && entry->is_string() && starts_with(entry->get_ref<const std::string&>(), "sdk");
  auto message = doc.find("message");
  if (message == doc.end() || !message->is_object()) return true;
  auto model = message->find("model");
  if (model != message->end() && model->is_string()) out.model = model->get<std::string>();
  auto id = message->find("id");
  if (id != message->end() && id->is_string()) {
    auto request = doc.find("requestId");
    std::string_view request_id;
    if (request != doc.end() && request->is_string()) request_id = request->get_ref<const std::string&>();
    out.reply = reply_key(id->get_ref<const std::string&>(), request_id);
  }
  auto usage = message->find("usage");
  if (usage == message->end()) return true;
  out.has_usage = true;
  if (!usage->is_object()) return true;
  auto get = [&](const json& o, const char* k) -> std::uint64_t {
    auto it = o.find(k);
    return it == o.end() ? 0 : count_of(*it);
  };
  UsageCounts& c = out.counts;
  c.input = get(*usage, "input_tokens");
  c.read = get(*usage, "cache_read_input_tokens");
  c.output = get(*usage, "output_tokens");
  auto cc = usage->find("cache_creation");
  if (cc != usage->end()) {
    c.write_5m = cc->is_object() ? get(*cc, "ephemeral_5m_input_tokens") : 0;
    c.write_1h = cc->is_object() ? get(*cc, "ephemeral_1h_input_tokens") : 0;
  } else {
    c.write_5m = get(*usage, "cache_creation_input_tokens");
  }
  return true;
}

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

class LineScanner {
 public:
  // `data` must stay readable for simdjson::SIMDJSON_PADDING bytes past `len`.
  void line(const char* data, std::size_t len, ScanDelta& delta) {
    if (len && data[len - 1] == '\r') --len;
    LineUsage u;
    simdjson::dom::element doc;
    if (!parser_.parse(data, len, false).get(doc)) {
      read_line_fast(doc, u);
    } else if (!read_line_slow(std::string_view(data, len), u)) {
      return;  // not JSON
    }
    if (u.assistant) delta.add(u);
  }

  // Every complete line of [data, data + len), which ends with a line feed.
  void block(const char* data, std::size_t len, ScanDelta& delta) {
    const char* p = data;
    const char* end = data + len;
    while (p < end) {
      // Jump to the next line holding "assistant"; the others are never parsed.
      auto* hit = static_cast<const char*>(memmem(p, end - p, kAssistantNeedle.data(), kAssistantNeedle.size()));
      if (!hit) return;
      auto* nl_before = static_cast<const char*>(memrchr(p, '\n', hit - p));
      const char* start = nl_before ? nl_before + 1 : p;
      auto* nl = static_cast<const char*>(std::memchr(hit, '\n', end - hit));
      if (!nl) nl = end;
      line(start, nl - start, delta);
      p = nl + 1;
    }
  }

 private:
  simdjson::dom::parser parser_;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

}  // namespace

namespace {

// What one reading thread keeps from file to file: its chunk buffer and its parser. Fresh ones for
// each file would fault in every page of them again (blocks this large are mapped afresh at each
// allocation in this program), and the faults of all the reading threads wait on one another.
struct ScanReader {
  std::size_t cap = kChunkBytes;
  std::unique_ptr<char[]> buf{new char[kChunkBytes + simdjson::SIMDJSON_PADDING]};
  LineScanner scanner;
};

// Reads `log` from `offset` into `scan`, moving `offset` past the last line feed read. False when
// the log could not be opened or read (the scan is then as it was).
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

// A file's size, times and inode; all 0 when they cannot be read.
FileMark stat_mark(const fs::path& p) {
  auto info = file_info(p);
  if (!info.ok()) return {};
  return FileMark{info->size, info->mtime_ns, info->ctime_ns, info->inode, 0, 0};
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 0xcbf29ce484222325ull) {
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// How many bytes at each end of what was read a mark hashes.
constexpr std::uint64_t kSealBytes = 4096;

// The hashes of the first and of the last bytes of [0, offset) of `p`; none when they cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> seal_of(const fs::path& p, std::uint64_t offset) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(p.c_str(), "rb"));
  if (!f) return std::nullopt;
  auto hash_at = [&](std::uint64_t at, std::size_t len) -> std::optional<std::uint64_t> {
    std::string buf(len, '\0');
    if (fseeko(f.get(), static_cast<off_t>(at), SEEK_SET) != 0) return std::nullopt;
    if (std::fread(buf.data(), 1, len, f.get()) != len) return std::nullopt;
    return fnv1a(buf);
  };
  std::size_t len = static_cast<std::size_t>(std::min(offset, kSealBytes));
  auto head = hash_at(0, len);
  auto tail = hash_at(offset - len, len);
  if (!head || !tail) return std::nullopt;
  return std::pair{*head, *tail};
}

}  // namespace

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

namespace {

// One file of a session to read from its offset, with its size and time as listed.
struct FileWork {
  fs::path file;
  std::uint64_t* offset;
  FileMark mark;
};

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

// A file changed this recently may change again within the same tick of the file system's clock
// without its time moving: its mark keeps no time, so that the next call checks its bytes.
constexpr std::int64_t kRacyNs = 2'000'000'000;

// Reads one session's changed files and marks each as read.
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

}  // namespace

void scan_session_with_subagents(const fs::path& log, SessionScan& scan) {
  std::uint64_t bytes = 0;
  bool changed = false;
  ScanReader reader;
  scan_files(scan, session_work(log, scan, bytes, changed), reader);
}

std::optional<std::pair<double, double>> model_price(std::string_view model) {
  static const struct {
    std::string_view prefix;
    double input, output;
  } table[] = {
      {"claude-fable-", 10, 50}, {"claude-mythos-", 10, 50}, {"claude-opus-", 5, 25},
      {"claude-sonnet-", 3, 15}, {"claude-haiku-", 1, 5},
  };
  for (const auto& row : table)
    if (starts_with(model, row.prefix)) return std::pair{row.input, row.output};
  return std::nullopt;
}

UsageTotals price_totals(const ModelCounts& models) {
  UsageTotals t;
  for (const auto& [model, c] : models) {
    t.messages += c.messages;
    t.input += c.input;
    t.output += c.output;
    t.cache_write += c.write_5m + c.write_1h;
    t.cache_read += c.read;
    auto price = model_price(model);
    if (!price) {
      t.partial = true;
      continue;
    }
    auto [p, q] = *price;
    t.cost += (double(c.output) * q + double(c.read) * p * 0.1 + double(c.input) * p + double(c.write_5m) * p * 1.25 +
               double(c.write_1h) * p * 2) /
              1'000'000;
    std::uint64_t all_input = c.input + c.write_5m + c.write_1h + c.read;
    t.cost_uncached += (double(c.output) * q + double(all_input) * p) / 1'000'000;
  }
  return t;
}

void put_totals(ojson& o, const UsageTotals& t) {
  o["messages"] = t.messages;
  o["input"] = t.input;
  o["cacheWrite"] = t.cache_write;
  o["cacheRead"] = t.cache_read;
  o["output"] = t.output;
  o["cost"] = t.cost;
  o["costUncached"] = t.cost_uncached;
  o["partial"] = t.partial;
}

ojson entry_json(const Entry& e) {
  ojson o = ojson::object();
  o["at"] = e.at;
  o["label"] = e.label;
  o["model"] = e.model;
  o["messages"] = e.counts.messages;
  o["input"] = e.counts.input;
  o["write_5m"] = e.counts.write_5m;
  o["write_1h"] = e.counts.write_1h;
  o["read"] = e.counts.read;
  o["output"] = e.counts.output;
  return o;
}

std::optional<Entry> parse_entry(std::string_view line) {
  auto parsed = parse_strict(line);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json& o = *parsed;
  Entry e;
  auto text = [&](const char* k, std::string& out) {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto count = [&](const char* k, std::uint64_t& out) {
    auto it = o.find(k);
    if (it == o.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
  };
  UsageCounts& c = e.counts;
  if (!text("at", e.at) || !text("label", e.label) || !text("model", e.model) || !count("messages", c.messages) ||
      !count("input", c.input) || !count("write_5m", c.write_5m) || !count("write_1h", c.write_1h) ||
      !count("read", c.read) || !count("output", c.output))
    return std::nullopt;
  return e;
}

void record_oneshot_usage(const fs::path& project_root, const std::string& label, const fs::path& session_log) {
  SessionScan scan;
  scan_session_with_subagents(session_log, scan);
  if (scan.counts.empty()) return;
  ModelCounts by_model;
  for (const auto& [key, c] : scan.counts) by_model[key.first].add(c);
  fs::path folder = project_root / kDataFolderName;
  std::error_code ec;
  make_folders_below(project_root, folder, ec);  // a project folder that is gone stays gone
  if (ec) return;
  // Append mode: every line lands at the end, whoever else is recording.
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen((folder / "usage.jsonl").c_str(), "ab"));
  if (!f) return;
  std::string at = now_stamp();
  for (const auto& [model, c] : by_model) {
    std::string line = to_compact(entry_json(Entry{at, label, model, c})) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), f.get()) == line.size()) std::fflush(f.get());
  }
}

void add_group_usage(GroupMap& groups, const std::string& group, const std::string& model, const UsageCounts& c) {
  groups[group][model].add(c);
}

ojson group_rows(const GroupMap& groups) {
  struct Row {
    const std::string* name;
    UsageTotals t;
  };
  std::vector<Row> rows;
  rows.reserve(groups.size());
  for (const auto& [name, models] : groups) rows.push_back({&name, price_totals(models)});
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.t.cost != b.t.cost) return a.t.cost > b.t.cost;
    return a.t.messages > b.t.messages;
  });
  ojson out = ojson::array();
  for (const auto& r : rows) {
    ojson o = ojson::object();
    o["name"] = *r.name;
    put_totals(o, r.t);
    out.push_back(std::move(o));
  }
  return out;
}

namespace {

struct UsageCache {
  std::mutex m;
  std::unordered_map<std::string, SessionScan> scans;  // by the log's path as listed
  std::set<std::string> indexed;                       // the index files loaded
};

UsageCache& usage_cache() {
  static auto* cache = new UsageCache();  // lives for the process
  return *cache;
}

// Below this many new bytes in all, one thread reads them all.
constexpr std::uint64_t kParallelBytes = 16 << 20;

// The files of one session to read, in order, into its scan.
struct SessionWork {
  SessionScan* scan;
  std::vector<FileWork> files;
  std::uint64_t bytes;
};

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
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    ScanReader reader;
    for (std::size_t i; (i = next.fetch_add(1)) < work.size();) scan_files(*work[i].scan, work[i].files, reader);
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
}

// ---- the index: what was read of each log, kept in the cache folder across starts

constexpr std::string_view kIndexMagic = "pellow-marsk usage index 2\n";
// A bound on what one index may claim, so that a damaged one cannot ask for the memory.
constexpr std::uint64_t kIndexMaxItems = 1u << 26;

class IndexWriter {
 public:
  void u64(std::uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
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
    h = (h << 29 | h >> 35) * kMul;
  };
  std::size_t i = 0, n = bytes.size();
  for (; i + 32 <= n; i += 32)
    for (int l = 0; l < 4; ++l) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i + 8 * l, 8);
      step(lane[l], w);
    }
  for (int l = 0; i < n; ++l, i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data() + i, std::min<std::size_t>(8, n - i));
    step(lane[l], w);
  }
  std::uint64_t h = n;
  for (std::uint64_t v : lane) step(h, v);
  return h ^ (h >> 31);
}

fs::path index_path(const fs::path& folder, const fs::path& project_root) {
  return folder / "usage" / fmt::format("{:016x}.index", fnv1a(project_root.native()));
}

}  // namespace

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
  if (!r.count(sessions, 8 * 7)) return std::nullopt;
  for (std::uint64_t s = 0; s < sessions; ++s) {
    std::string path;
    SessionScan scan;
    std::uint64_t n;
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
    scan.seen.resize(n);
    for (auto& k : scan.seen)
      if (!r.u64(k)) return std::nullopt;
    if (!std::is_sorted(scan.seen.begin(), scan.seen.end())) return std::nullopt;
    if (!r.count(n, 16)) return std::nullopt;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string part;
      std::uint64_t offset;
      if (!r.text(part) || !r.u64(offset)) return std::nullopt;
      scan.parts[std::move(part)] = offset;
    }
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
  if (!r.done()) return std::nullopt;
  return out;
}

void forget_usage_cache() {
  UsageCache& cache = usage_cache();
  std::lock_guard lock(cache.m);
  cache.scans.clear();
  cache.indexed.clear();
}

namespace {

// Fills the cache with the project's index once per process; logs the cache already knows keep
// what this process read.
void load_index(UsageCache& cache, const fs::path& file) {
  if (!cache.indexed.insert(file.native()).second) return;
  auto bytes = read_whole_file(file);
  if (!bytes.ok()) return;  // none yet
  auto scans = decode_usage_index(*bytes);
  if (!scans) {
    log::warn("usage", fmt::format("the usage index {} cannot be read; the logs are read again", path_text(file)));
    return;
  }
  for (auto& [path, scan] : *scans) cache.scans.try_emplace(path, std::move(scan));
}

// Whole or not at all, as a store, but without waiting for the disk: an index lost in a power
// cut only means reading the logs again.
Result<void> write_index(const fs::path& file, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path temp = file.parent_path() / atomic_temp_name(file, counter++);
  auto out = TRY(open_truncated(temp, 0600));
  auto written = write_all(out, bytes);
  if (written.ok()) written = out.close();
  if (written.ok()) written = rename_file(temp, file);
  if (!written.ok()) (void)remove_file(temp);
  return written;
}

}  // namespace

ojson empty_usage_summary() { return usage_summary({}, {}); }

ojson usage_summary(const fs::path& project_root, const SessionKindMap& kinds,
                    const std::optional<fs::path>& index_folder) {
  ModelCounts total;
  GroupMap by_model, by_source, by_tool, by_session;
  std::set<std::string> unpriced;
  std::uint64_t sessions = 0, sidechains = 0;
  auto note_model = [&](const std::string& model) {
    if (!model_price(model)) unpriced.insert(model);
  };

  if (!project_root.empty()) {
    auto logs = agent_session_logs(project_root);
    UsageCache& cache = usage_cache();
    std::lock_guard lock(cache.m);
    std::optional<fs::path> index;
    if (index_folder && !logs.empty()) {
      index = index_path(*index_folder, project_root);
      load_index(cache, *index);
    }
    std::vector<SessionScan*> scans;
    std::vector<SessionWork> work;
    std::uint64_t bytes = 0;
    bool changed = false;
    for (const auto& log : logs) {
      SessionScan& scan = cache.scans[log.native()];
      std::uint64_t before = bytes;
      auto files = session_work(log, scan, bytes, changed);
      if (!files.empty()) work.push_back({&scan, std::move(files), bytes - before});
      scans.push_back(&scan);
    }
    scan_all(work, bytes);
    if (index && changed) {
      std::vector<std::pair<std::string, const SessionScan*>> listed;
      listed.reserve(logs.size());
      for (std::size_t i = 0; i < logs.size(); ++i) listed.emplace_back(logs[i].native(), scans[i]);
      std::error_code ec;
      fs::create_directories(index->parent_path(), ec);
      if (auto r = write_index(*index, encode_usage_index(listed)); !r.ok())
        log::warn("usage", fmt::format("the usage index {} cannot be written: {}", path_text(*index), r.error()));
    }
    for (std::size_t i = 0; i < logs.size(); ++i) {
      const SessionScan& scan = *scans[i];
      ++sessions;
      sidechains += scan.sidechains;
      std::string id = path_text(logs[i].stem());
      auto k = kinds.find(id);
      const char* sdk_source = (k != kinds.end() && k->second == "work") ? "execution" : "conversation";
      for (const auto& [key, c] : scan.counts) {
        const auto& [model, origin] = key;
        note_model(model);
        total[model].add(c);
        add_group_usage(by_model, model, model, c);
        add_group_usage(by_source, origin == "sdk" ? sdk_source : "terminal", model, c);
        add_group_usage(by_session, id, model, c);
      }
    }
  }

  if (!project_root.empty()) {
    auto text = read_whole_file(project_root / kDataFolderName / "usage.jsonl");
    if (text.ok() && is_valid_utf8(*text)) {
      std::string_view rest(*text);
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto e = parse_entry(line)) add_group_usage(by_tool, e->label, e->model, e->counts);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      for (const auto& [label, models] : by_tool)
        for (const auto& [model, c] : models) {
          note_model(model);
          total[model].add(c);
          add_group_usage(by_model, model, model, c);
          add_group_usage(by_source, "tool", model, c);
        }
    }
  }

  ojson out = ojson::object();
  ojson t = ojson::object();
  put_totals(t, price_totals(total));
  out["total"] = std::move(t);
  out["byModel"] = group_rows(by_model);
  out["bySource"] = group_rows(by_source);
  out["byTool"] = group_rows(by_tool);
  out["bySession"] = group_rows(by_session);
  out["sessions"] = sessions;
  out["sidechains"] = sidechains;
  ojson list = ojson::array();
  for (const auto& m : unpriced) list.push_back(m);
  out["unpriced"] = std::move(list);
  return out;
}

Result<ojson> usage_read_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto p = find_project(*store, id);
  if (!p) return empty_usage_summary();
  auto kinds = read_session_kinds(a.app());
  fs::path root = p->path;
  auto index_folder = a.app()->cache_folder();
  return blocking(
      "reading usage was interrupted: ", [&]() -> Result<ojson> { return usage_summary(root, kinds, index_folder); });
}

}  // namespace pm
