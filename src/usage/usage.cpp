/*
 * Builds a project's usage summary from two sources that end in the same grouping maps: the
 * agent's session logs and the project's own `usage.jsonl`. Session scans live in a UsageCache,
 * which is filled once from the index on disk, brought up to date by session_work and scan_all,
 * then written back if something changed. record_oneshot_usage appends the lines that
 * usage_summary later parses with parse_entry. Prices are applied at the end, on the summed
 * counts. The cache's mutex guards its scans and its list of loaded indexes.
 */
#include "usage/usage.hpp"

#include <fmt/format.h>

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
#include "usage/usage_parts.hpp"

namespace pm {

using namespace usage_parts;

namespace usage_parts {

// For messages and JSON values, which need valid UTF-8; the cache and the index keep the path's
// native bytes as keys.
std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

}  // namespace usage_parts

// parse_entry requires each of these keys by the same name, so a key renamed here alone makes new
// lines unreadable to the summary.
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

// All nine fields must be there with the right type, or the line yields nothing; extra keys are
// ignored. A count must parse as an unsigned integer: 12 is taken, while -1, 1.5 and "12" reject
// the whole line.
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

// The scan starts empty, so the whole log is counted, sub-agents included. Calling this twice for
// one log appends its usage twice.
void record_oneshot_usage(const fs::path& project_root, const std::string& label, const fs::path& session_log) {
  SessionScan scan;
  scan_session_with_subagents(session_log, scan);
  if (scan.counts.empty()) return;
  ModelCounts by_model;
  // The scan separates counts by model and origin, but an entry has no origin: 3 messages as "sdk"
  // and 2 as "cli" of one model become one line with 5.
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
    // The line feed is part of the one string written, and the flush hands each line over by
    // itself instead of leaving several in the buffer until the file closes.
    std::string line = to_compact(entry_json(Entry{at, label, model, c})) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), f.get()) == line.size()) std::fflush(f.get());
  }
}

// Both must go together: if `indexed` kept its names, load_index would return at once and the
// emptied scans would not be filled from disk.
void UsageCache::forget() {
  std::lock_guard lock(m);
  scans.clear();
  indexed.clear();
}

namespace {

// Fills the cache with the project's index once per program; logs the cache already knows keep
// what this process read.
void load_index(UsageCache& cache, const fs::path& file) {
  // The name is noted before the read, so an index that is missing or damaged is not tried again
  // until forget().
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

}  // namespace

// An empty root skips both sources, so the result has the same keys as a real summary, with zeros
// and empty lists.
ojson empty_usage_summary() {
  UsageCache none;
  return usage_summary(none, {}, {});
}

ojson usage_summary(UsageCache& cache, const fs::path& project_root, const SessionKindMap& kinds,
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
    // Held to the end of this block, because the pointers taken below lead into the cache's map
    // while logs are scanned, the index is written and counts are summed.
    std::lock_guard lock(cache.m);
    std::optional<fs::path> index;
    // A project without logs neither loads an index nor writes one.
    if (index_folder && !logs.empty()) {
      index = index_path(*index_folder, project_root);
      load_index(cache, *index);
    }
    std::vector<SessionScan*> scans;
    std::vector<SessionWork> work;
    std::uint64_t bytes = 0;
    bool changed = false;
    for (const auto& log : logs) {
      // References to elements of an unordered_map survive its growth, so the pointers kept in
      // `scans` and `work` stay good while later logs add entries.
      SessionScan& scan = cache.scans[log.native()];
      std::uint64_t before = bytes;
      auto files = session_work(log, scan, bytes, changed);
      // `bytes` runs on over all sessions, so the difference is this session's share: 300 before
      // and 500 after gives 200.
      if (!files.empty()) work.push_back({&scan, std::move(files), bytes - before});
      scans.push_back(&scan);
    }
    // Must come before the index is encoded and before the counts are summed, since both read the
    // scans it fills.
    scan_all(work, bytes);
    if (index && changed) {
      std::vector<std::pair<std::string, const SessionScan*>> listed;
      listed.reserve(logs.size());
      // scans[i] belongs to logs[i]. Only logs listed now are written, so a log that has been
      // deleted drops out of the index even if the cache still holds it.
      for (std::size_t i = 0; i < logs.size(); ++i) listed.emplace_back(logs[i].native(), scans[i]);
      std::error_code ec;
      // The error code is not looked at here: without the folder, write_index fails and its error
      // is logged.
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
      // The kind matters only for "sdk" counts; a session without a known kind is a conversation.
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
    // One invalid UTF-8 sequence leaves out the whole file, not just its line.
    auto text = read_whole_file(project_root / kDataFolderName / "usage.jsonl");
    if (text.ok() && is_valid_utf8(*text)) {
      std::string_view rest(*text);
      while (!rest.empty()) {
        // Without a line feed, `nl` is npos and substr takes all that is left, so a complete last
        // line still counts, while a half-written one fails in parse_entry and is skipped.
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto e = parse_entry(line)) add_group_usage(by_tool, e->label, e->model, e->counts);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      // Totals, models and sources are added from the grouped entries rather than line by line, so
      // each label and model pair is handled once, however many lines it had.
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
  auto cache = TRY(a.state<UsageCache>("usage cache"));
  auto p = find_project(*store, id);
  // An unknown project is not an error; it gets the zero summary.
  if (!p) return empty_usage_summary();
  auto kinds = read_session_kinds(a.app());
  fs::path root = p->path;
  auto index_folder = a.app()->cache_folder();
  // The closure refers to this function's locals, so it has to finish before the function returns.
  return blocking("reading usage was interrupted: ", [&]() -> Result<ojson> {
    return usage_summary(*cache, root, kinds, index_folder);
  });
}

}  // namespace pm
