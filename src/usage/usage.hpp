#pragma once
// Token usage and its cost: the incremental scan of the agent's session logs (remembered across
// starts in an index in the cache folder), the price table, the project's own usage log of
// one-shot queries (`usage.jsonl`) and the usage summary.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/ports/session_kinds.hpp"

namespace pm {

class CommandTable;
namespace fs = std::filesystem;

struct UsageCounts {
  std::uint64_t messages = 0, input = 0, write_5m = 0, write_1h = 0, read = 0, output = 0;
  void add(const UsageCounts& o) {
    messages += o.messages, input += o.input, write_5m += o.write_5m, write_1h += o.write_1h, read += o.read,
        output += o.output;
  }
  bool operator==(const UsageCounts&) const = default;
};

// What a file of a session looked like when it was last read: its size, modification time,
// change time and inode then, and hashes of its first and of its last bytes before the offset
// read to. All four equal mean nothing to read (a rewrite can put the modification time back, not
// the change time); another inode means the file was replaced and the session is counted again
// whole; otherwise equal hashes mean the file grew and is read from the offset, and different
// ones that it was rewritten and the session is counted again whole.
struct FileMark {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t head = 0, tail = 0;
  bool operator==(const FileMark&) const = default;
};

// (model id, origin "sdk" or "cli")
using ModelOrigin = std::pair<std::string, std::string>;

struct SessionScan {
  std::map<ModelOrigin, UsageCounts> counts;
  std::uint64_t offset = 0;  // just past the last complete line read
  std::uint64_t sidechains = 0;
  // The replies already counted, as hashes of their message id and request id (sorted). The
  // agent writes one line per content block of a reply, each with the reply's whole usage.
  std::vector<std::uint64_t> seen;
  // The session's sub-agent logs read so far, by path, with their own offsets. Their replies
  // share the counts and `seen` above: a sub-agent's reply counts once for the session.
  std::map<std::string, std::uint64_t> parts;
  // The session's log and its parts as last read, by path.
  std::map<std::string, FileMark> marks;
};

// The index's bytes for these scans (by log path) and back. The bytes end with a checksum of
// all before it: a damaged, foreign or edited index reads as nothing.
std::string encode_usage_index(const std::vector<std::pair<std::string, const SessionScan*>>& scans);
std::optional<std::map<std::string, SessionScan>> decode_usage_index(std::string_view bytes);

// What this program has read of the session logs, by log, and the index files it has loaded:
// state the app manages, so that a later reading reads only what the logs gained since.
struct UsageCache {
  std::mutex m;
  std::unordered_map<std::string, SessionScan> scans;  // by the log's path as listed
  std::set<std::string> indexed;                       // the index files loaded
  // Forgets what was read, as a restart would (the index on disk stays).
  void forget();
};

// Adds the replies completed since `scan.offset` and moves the offset past the last line feed.
// A reply is counted once, by the first of its lines (same message id and request id); a line
// without a message id counts alone. A log that cannot be opened or read leaves the scan as it was.
void scan_session_usage(const fs::path& log, SessionScan& scan);

// The sub-agent logs the agent keeps beside a session's log: every "*.jsonl" under
// <folder>/<session id>/subagents, at any depth (workflows put theirs in sub-folders).
std::vector<fs::path> subagent_logs(const fs::path& session_log);
// A session's log and its sub-agent logs as one scan: the parts completed since the last call
// are added. A log or part found shorter than what was read resets the whole scan.
void scan_session_with_subagents(const fs::path& log, SessionScan& scan);

// (input, output) dollars per million tokens, or none for a model without a price.
std::optional<std::pair<double, double>> model_price(std::string_view model);

using ModelCounts = std::map<std::string, UsageCounts>;

struct UsageTotals {
  std::uint64_t messages = 0, input = 0, cache_write = 0, cache_read = 0, output = 0;
  double cost = 0, cost_uncached = 0;
  bool partial = false;
};
UsageTotals price_totals(const ModelCounts& models);
void put_totals(ojson& object, const UsageTotals& t);

// One line of `usage.jsonl`.
struct Entry {
  std::string at, label, model;
  UsageCounts counts;
};
ojson entry_json(const Entry& e);
std::optional<Entry> parse_entry(std::string_view line);

// Appends the one-shot run's usage, one line per model, to <project_root>/.pellow-marsk/usage.jsonl.
// Silent; a log without counted usage creates nothing.
void record_oneshot_usage(const fs::path& project_root, const std::string& label, const fs::path& session_log);

using GroupMap = std::map<std::string, ModelCounts>;
void add_group_usage(GroupMap& groups, const std::string& group, const std::string& model, const UsageCounts& c);
// One row per group, by cost, then messages, both descending.
ojson group_rows(const GroupMap& groups);

ojson empty_usage_summary();
// The summary of a project's session logs (through `cache`, first filled from the project's index
// in `index_folder` when there is one) and usage log.
ojson usage_summary(UsageCache& cache, const fs::path& project_root, const SessionKindMap& kinds,
                    const std::optional<fs::path>& index_folder = std::nullopt);

// Every command of the folder: the sessions', usage's and the plan's (commands.cpp).
void register_usage_commands(CommandTable& table);

}  // namespace pm
