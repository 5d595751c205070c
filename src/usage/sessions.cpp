/*
 * Finds a project's session logs, summarises them for the list, reads the end of one for display
 * and deletes one on request. The commands at the bottom resolve the project first, then do the
 * file work inside `blocking`. Listing goes from folders to logs to a small pool of threads, which
 * share a process-wide cache so that unchanged logs aren't read again. Logs hold one JSON record
 * per line, and lines that don't parse are skipped. Both the list and the tail pass user texts
 * through `person_words`, so prompts built by the program show what the person wrote.
 */
#include "usage/sessions.hpp"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/commands.hpp"
#include "core/json.hpp"
#include "core/ports/session_kinds.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "processes/services.hpp"
#include "projects/project_paths.hpp"
#include "projects/projects.hpp"
#include "usage/command_bodies.hpp"

namespace pm {
namespace {

constexpr std::size_t kPreviewChars = 160;
// Bounds the work per log: a title or preview that first appears after this many lines is not
// found.
constexpr int kSummaryLines = 400;
constexpr std::uint64_t kTailWindow = 1'000'000;
constexpr std::uint64_t kTailWideWindow = 8'000'000;

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

// A plain byte search, used to rule a line out before paying for a JSON parse. A hit proves
// nothing about where the word stands, so the record's type is still checked after parsing.
bool contains(std::string_view line, std::string_view needle) {
  return memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

// The value at message.content, or null.
const json* message_content(const json& record) {
  auto m = record.find("message");
  if (m == record.end() || !m->is_object()) return nullptr;
  auto c = m->find("content");
  return c == m->end() ? nullptr : &*c;
}

// The result points into `object`, so it must be used or copied before that record goes away.
const std::string* text_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<json> parse_line(std::string_view line) {
  auto v = parse_lenient(line);
  if (!v.ok()) return std::nullopt;
  return std::move(*v);
}

// What the person wrote, in a prompt of the program's own: the situation brief that opens it and
// a fork's preamble go, and so do the instructions that a task's framing or report, or a question
// about something on the screen, put after the person's words; a screen adjustment keeps its
// dictated remark. The page and the fork tool write those prompts; tests/fixtures/sessions holds
// them as sent, and their tests check that it does.
std::string person_words(std::string text) {
  static constexpr std::string_view kBriefOpening = "Tu réponds depuis ", kBriefEnd = "\n---\n\n";
  static constexpr std::string_view kForkOpening = "Tu es une conversation parallèle.", kForkEnd = "\nLe brief :\n\n";
  static constexpr std::string_view kAdjustOpening = "Ajustement demandé sur ",
                                    kAdjustRemark = "\nRemarque, dictée à voix haute puis transcrite : ",
                                    kAdjustEnd = "\n\nLa transcription est imparfaite";
  static constexpr std::string_view kAfterWords[] = {
      "\n\n---\n**N'écris rien. Ce tour est en lecture seule.**",
      "\n\n---\nQuand tu as terminé, termine ta réponse par un bloc ```json",
      "\n\n---\nContexte — ",
  };
  // Cuts up to and including the first end marker, but just when the text begins with the opening.
  // If the end marker is missing, the text stays whole rather than being lost.
  auto drop_through = [&text](std::string_view opening, std::string_view end) {
    if (!starts_with(text, opening)) return;
    if (auto at = text.find(end); at != std::string::npos) text.erase(0, at + end.size());
  };
  // The brief goes first because it may stand before a fork's preamble, which can be recognised
  // once it opens the text.
  drop_through(kBriefOpening, kBriefEnd);
  drop_through(kForkOpening, kForkEnd);
  if (starts_with(text, kAdjustOpening))
    if (auto at = text.find(kAdjustRemark); at != std::string::npos) {
      // The remark is cut out at both ends and returned at once, so the markers below aren't
      // applied to it. An adjustment without the remark's label falls through to them instead.
      text.erase(0, at + kAdjustRemark.size());
      if (auto end = text.find(kAdjustEnd); end != std::string::npos) text.resize(end);
      return text;
    }
  // Each search runs on the text as already shortened, so whichever marker comes earliest sets the
  // end, whatever their order in the table.
  for (auto words_end : kAfterWords)
    if (auto at = text.find(words_end); at != std::string::npos) text.resize(at);
  return text;
}

// The first 160 characters of the record's first text, when it is a real user message.
std::optional<std::string> user_preview(const json& record) {
  const json* content = message_content(record);
  std::string text;
  if (content && content->is_string()) {
    text = content->get<std::string>();
  } else if (content && content->is_array()) {
    // The first block with a text member decides, even if its text is empty; later blocks are not
    // tried.
    for (const auto& block : *content)
      if (auto t = text_member(block, "text")) {
        text = *t;
        break;
      }
  }
  text = trim(person_words(std::move(text)));
  // A text opening with "<" counts as no preview, and `read_session_summary` then goes on to later
  // user records.
  if (text.empty() || text[0] == '<') return std::nullopt;
  return take_chars(text, kPreviewChars);
}

// File times have their own clock, whose epoch may differ from 1970, hence the conversion. A time
// before 1970 gives empty text, the same as an unknown one.
std::string millis_text(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  if (ms < 0) return {};
  return std::to_string(ms);
}

ojson text_item(const char* kind, const std::string& text) {
  ojson o = ojson::object();
  o["kind"] = kind;
  o["text"] = text;
  return o;
}

// Appends what one record shows, in block order: an assistant record can add several items, a user
// record at most one, and other types none. Unknown block types are passed over.
void tail_items_of(const json& record, std::vector<ojson>& items) {
  const std::string* type = text_member(record, "type");
  if (!type) return;
  const json* content = message_content(record);
  if (*type == "assistant") {
    if (!content || !content->is_array()) return;
    for (const auto& block : *content) {
      const std::string* bt = text_member(block, "type");
      if (!bt) continue;
      if (*bt == "thinking") {
        auto t = text_member(block, "thinking");
        // Trimming serves just to detect blank text; the item keeps the original spacing.
        if (t && !trim(*t).empty()) items.push_back(text_item("thought", *t));
      } else if (*bt == "tool_use") {
        auto id = text_member(block, "id");
        auto name = text_member(block, "name");
        ojson o = ojson::object();
        o["id"] = id ? *id : "";
        o["kind"] = "tool";
        // A fixed value: the tool's outcome isn't looked up, so a failed or unfinished call shows
        // the same status.
        o["status"] = "completed";
        o["title"] = name ? *name : "outil";
        items.push_back(std::move(o));
      } else if (*bt == "text") {
        auto t = text_member(block, "text");
        if (t && !trim(*t).empty()) items.push_back(text_item("agent", *t));
      }
    }
  } else if (*type == "user") {
    std::string text;
    if (content && content->is_string()) {
      text = content->get<std::string>();
    } else if (content && content->is_array()) {
      // Text blocks are joined with a line feed, "a" and "b" giving "a\nb", before the program's
      // additions are removed. Markers are thus sought in the whole message, unlike in the
      // preview, which takes one block.
      bool first = true;
      for (const auto& block : *content)
        if (auto t = text_member(block, "text")) {
          if (!first) text += '\n';
          text += *t;
          first = false;
        }
    }
    text = trim(person_words(std::move(text)));
    if (!text.empty() && text[0] != '<') items.push_back(text_item("user", text));
  }
}

}  // namespace

ojson session_summary_json(const SessionSummary& s) {
  ojson o = ojson::object();
  o["id"] = s.id;
  o["started"] = s.started;
  o["title"] = s.title;
  o["preview"] = s.preview;
  o["size"] = s.size;
  o["origin"] = s.origin;
  o["kind"] = s.kind;
  return o;
}

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

std::string agent_project_key(const fs::path& root) { return dash_key(path_text(root)); }

std::vector<fs::path> agent_project_folders(const fs::path& root) {
  std::vector<fs::path> out;
  auto home = home_dir();
  if (!home) return out;
  std::string key = agent_project_key(root);
  // The added dash keeps the match on a path boundary: with the key "-srv-app", the folder
  // "-srv-app-web" of a subdirectory matches and "-srv-apple" does not.
  std::string sibling = key + "-";
  std::error_code ec;
  fs::directory_iterator it(*home / ".claude" / "projects", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = path_text(it->path().filename());
    if (name == key || starts_with(name, sibling)) out.push_back(it->path());
  }
  return out;
}

std::vector<fs::path> agent_session_logs(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& folder : agent_project_folders(root)) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // One unreadable folder is passed over, and the logs of the others are still returned.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      // ".jsonl" alone is a name without an extension.
      if (p.extension() == ".jsonl" && p.stem() != "") out.push_back(p);
    }
  }
  return out;
}

// Reads from the top until both title and preview are known, the line limit is reached or the log
// ends. While the preview is still missing, a later title record replaces an earlier one. Nothing
// is returned when the log can't be opened or yields neither text, and the list then leaves it
// out.
std::optional<SessionSummary> read_session_summary(const fs::path& log) {
  if (!log.has_filename()) return std::nullopt;
  SessionSummary s;
  s.id = path_text(log.stem());
  std::error_code ec;
  auto size = fs::file_size(log, ec);
  // Failing to read the size or time doesn't end the summary: the size stays 0 or `started` stays
  // empty.
  if (!ec) {
    s.size = size;
    auto mtime = fs::last_write_time(log, ec);
    if (!ec) s.started = millis_text(mtime);
  }
  std::ifstream in;
  char buffer[8192];
  // The buffer is handed over before the file is opened, because a file stream may ignore one
  // given afterwards.
  in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
  in.open(log, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  for (int n = 0; n < kSummaryLines; ++n) {
    if (!s.title.empty() && !s.preview.empty()) break;
    if (!std::getline(in, line)) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that isn't valid UTF-8 ends the reading, but what earlier lines gave is kept.
    if (!simdjson::validate_utf8(line.data(), line.size())) break;
    // Only a user record (while no preview is known) or a title record can change the summary:
    // a line without its type's quoted word is never parsed, as the usage scan does.
    if (!(s.preview.empty() && contains(line, "\"user\"")) && !contains(line, "\"ai-title\"")) continue;
    auto record = parse_line(line);
    if (!record) continue;
    const std::string* type = text_member(*record, "type");
    if (!type) continue;
    if (*type == "user" && s.preview.empty()) {
      if (auto preview = user_preview(*record)) {
        s.preview = std::move(*preview);
        // The origin comes from the same record as the preview: an entry point such as "sdk-x"
        // gives "sdk", other text gives "cli", and a missing one leaves it empty.
        if (auto entry = text_member(*record, "entrypoint")) s.origin = starts_with(*entry, "sdk") ? "sdk" : "cli";
      }
    } else if (*type == "ai-title") {
      if (auto title = text_member(*record, "aiTitle")) s.title = trim(*title);
    }
  }
  if (s.title.empty() && s.preview.empty()) return std::nullopt;
  return s;
}

namespace {

// The summaries this process read, by log path, each with the log's size, times and inode as they
// were before it was read: the list opened again reads only the logs that changed since.
struct SummaryCache {
  struct Entry {
    std::uint64_t size, inode;
    std::int64_t mtime_ns, ctime_ns;
    // An empty summary is stored too, so a log with nothing to show isn't read again at each
    // listing.
    std::optional<SessionSummary> summary;
  };
  std::mutex m;
  std::unordered_map<std::string, Entry> entries;
};

SummaryCache& summary_cache() {
  static auto* cache = new SummaryCache();  // lives for the process
  return *cache;
}

// A log changed this recently may change again within the same tick of the file system's clock
// without its times moving: its summary is not kept.
constexpr std::int64_t kRacyNs = 2'000'000'000;

// The lock is held for the lookup and for the store, not while the log is read, so the threads can
// read different logs at once. Size, inode and both times must all match for a hit. They are taken
// before the read, so a log that grows meanwhile is stored under its old values and misses next
// time.
std::optional<SessionSummary> cached_session_summary(const fs::path& log, std::int64_t now_ns) {
  auto info = file_info(log);
  if (!info.ok()) return read_session_summary(log);
  SummaryCache& cache = summary_cache();
  {
    std::lock_guard lock(cache.m);
    auto it = cache.entries.find(log.native());
    if (it != cache.entries.end() && it->second.size == info->size && it->second.inode == info->inode &&
        it->second.mtime_ns == info->mtime_ns && it->second.ctime_ns == info->ctime_ns)
      return it->second.summary;
  }
  auto summary = read_session_summary(log);
  // With the listing's clock at 11.5 s, a log changed at 10 s is 1.5 s old and isn't stored; at 12
  // s it would be. A log changed after the clock was taken gives a negative age and isn't stored
  // either.
  if (now_ns - std::max(info->mtime_ns, info->ctime_ns) >= kRacyNs) {
    std::lock_guard lock(cache.m);
    cache.entries[log.native()] = {info->size, info->inode, info->mtime_ns, info->ctime_ns, summary};
  }
  return summary;
}

}  // namespace

std::vector<SessionSummary> list_agent_sessions(const fs::path& root) {
  auto logs = agent_session_logs(root);
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Each log is read by itself: a few threads share only the index of the next one.
  std::vector<std::optional<SessionSummary>> found(logs.size());
  // `fetch_add` gives each index to one thread, which writes that slot of `found` alone, so the
  // results need no lock. They also stay in listing order, which the stable sort keeps for equal
  // times.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < logs.size();) found[i] = cached_session_summary(logs[i], now);
  };
  // One thread per eight logs, rounded up, capped at eight and at the hardware's count: 20 logs
  // give (20 + 7) / 8 = 3. The calling thread is one of them, so two are started. With no logs the
  // count is 0 and the caller's own pass ends at once.
  unsigned threads = std::min<unsigned>(
      {std::max(1u, std::thread::hardware_concurrency()), 8u, static_cast<unsigned>((logs.size() + 7) / 8)});
  std::vector<std::thread> pool;
  try {
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(worker);
  } catch (const std::system_error&) {
    // No more threads: those that started, and this one, read the rest.
  }
  worker();
  // Joining comes before `found` is read, and before the locals that the threads hold by reference
  // go away.
  for (auto& t : pool) t.join();
  std::vector<SessionSummary> out;
  for (auto& s : found)
    if (s) out.push_back(std::move(*s));
  // Texts compared as texts: an empty `started` sorts last.
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionSummary& a, const SessionSummary& b) { return a.started > b.started; });
  return out;
}

// The id becomes part of a file name in `find_session_log`, which does no check of its own.
// Refusing "/" and "." keeps it from naming a path in another folder, so callers must test it
// first.
bool valid_session_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The first folder holding a regular file of that name wins, in directory listing order.
std::optional<fs::path> find_session_log(const fs::path& root, const std::string& session_id) {
  for (const auto& folder : agent_project_folders(root)) {
    fs::path p = folder / (session_id + ".jsonl");
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

// For a log of 2,500,000 bytes and a window of 1,000,000, reading starts at byte 1,500,000 and the
// first line is dropped as possibly cut. A log within the window is read whole and keeps its first
// line. Failing to open, seek or read gives an empty list.
std::vector<ojson> read_session_tail(const fs::path& log, std::uint64_t window, std::uint64_t limit) {
  std::vector<ojson> items;
  std::ifstream in(log, std::ios::binary);
  if (!in) return items;
  std::error_code ec;
  std::uint64_t size = fs::file_size(log, ec);
  if (ec) size = 0;
  std::uint64_t start = size > window ? size - window : 0;
  if (!in.seekg(static_cast<std::streamoff>(start))) return items;
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return items;
  // The window can also start inside a multi-byte character, so the bytes are repaired before
  // parsing. The lines below are views into `text`, which must stay unchanged while they are used.
  std::string text = lossy_utf8(raw);
  // Gives back the first copy, up to 8 MB with the wide window, before the records are parsed.
  raw.clear();
  raw.shrink_to_fit();

  std::vector<std::string_view> lines = split_lines(text);
  // The window may start in the middle of a record.
  std::size_t first = (size > window && !lines.empty()) ? 1 : 0;
  for (std::size_t i = first; i < lines.size(); ++i)
    if (auto record = parse_line(lines[i])) tail_items_of(*record, items);
  // Drops the oldest items so that the last `limit` remain; a limit of 0 leaves none.
  if (items.size() > limit) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(limit));
  return items;
}

Result<ojson> sessions_list_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto p = find_project(*store, id);
  // An unknown project gives an empty list, not an error.
  if (!p) return ojson::array();
  auto kinds = read_session_kinds(a.app());
  fs::path root = p->path;
  return blocking("reading the sessions was interrupted: ", [&]() -> Result<ojson> {
    ojson out = ojson::array();
    for (auto& s : list_agent_sessions(root)) {
      auto k = kinds.find(s.id);
      // Kinds come from the program's own records, by session id, because the logs don't supply
      // them; a session without one gets empty text.
      s.kind = k == kinds.end() ? "" : k->second;
      out.push_back(session_summary_json(s));
    }
    return out;
  });
}

Result<ojson> session_tail_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto session = TRY(a.str("sessionId"));
  auto limit = TRY(a.u64("limit"));
  auto p = find_project(*store, id);
  if (!p) return ojson::array();
  if (!valid_session_id(session)) return Err("identifier refused");
  fs::path root = p->path;
  return blocking("lecture du fil interrompue : ", [&]() -> Result<ojson> {
    ojson out = ojson::array();
    auto log = find_session_log(root, session);
    // A session without a log answers with an empty list, where deletion reports an error.
    if (!log) return out;
    auto items = read_session_tail(*log, kTailWindow, limit);
    // A last record longer than the window leaves nothing: look further back once.
    if (items.empty()) items = read_session_tail(*log, kTailWideWindow, limit);
    for (auto& item : items) out.push_back(std::move(item));
    return out;
  });
}

Result<ojson> session_delete_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto session = TRY(a.str("sessionId"));
  // Here a project that can't be resolved is an error, unlike in the two reading commands, so the
  // page never takes a deletion that didn't happen for a success.
  fs::path root = TRY(project_root(*store, id));
  if (!valid_session_id(session)) return Err("identifier refused");
  return blocking("deletion was interrupted: ", [&]() -> Result<ojson> {
    auto log = find_session_log(root, session);
    if (!log) return Err("session introuvable");
    std::error_code ec;
    // `fs::remove` returns false without an error when the file is already gone. That case is
    // turned into "no such file", so a log that vanished after the lookup is still reported.
    if (!fs::remove(*log, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) return Err("suppression impossible : " + ec.message());
    fs::path folder = *log;
    // Dropping the extension turns "abc.jsonl" into "abc", the folder beside the log. It goes
    // after the log, so a refused log deletion leaves it untouched, and an error in removing it
    // doesn't change the answer.
    folder.replace_extension();
    fs::remove_all(folder, ec);  // the folder is the agent's extra; its absence is fine
    return ojson(nullptr);
  });
}

}  // namespace pm
