#pragma once
// The JSON-RPC channel to an agent adapter: one compact JSON object per line on its standard
// input, request ids from a counter, and a table of reply slots that the output reader fills.
// When the adapter's output ends, the reader closes the table: every waiting slot, and every
// slot made afterwards, is dropped at once, so nothing waits out a time-out for a dead adapter.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/turn_journal.hpp"
#include "agent/turn_record.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/files.hpp"

namespace pm::acp {

namespace fs = std::filesystem;

// Where an agent's write lands: the session folder and the file with the links of its existing
// part resolved, so that the file the person is asked about is the one written. `git` when it
// lies in a repository's .git folder: a file there can become a command git runs (a hook, a
// configured filter or fsmonitor).
struct WriteTarget {
  fs::path root;
  fs::path path;
  bool git = false;
};

// One reply: the `error` value when the message had one, else its `result` (null when absent).
struct Reply {
  bool error = false;
  json value;
};

// A single-use channel with room for one reply.
class Slot {
 public:
  void put(Reply reply);
  void drop();
  // The reply; nothing when the wait ran out or the slot was dropped.
  std::optional<Reply> wait(std::chrono::milliseconds limit);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Reply> reply_;
  bool done_ = false;
};

class PendingTable {
 public:
  // A new slot under the id (one stored there before is dropped); dropped at once when closed.
  std::shared_ptr<Slot> add(std::int64_t id);
  void remove(std::int64_t id);
  // Hands the reply to the id's slot; false when no slot waits under it.
  bool complete(std::int64_t id, Reply reply);
  // The adapter's output has ended: every slot, now and later, is dropped.
  void close();
  bool closed();

 private:
  std::mutex m_;
  std::map<std::int64_t, std::shared_ptr<Slot>> slots_;
  bool closed_ = false;
};

// The adapter's standard input behind a mutex: each message is one whole line.
class InputWriter {
 public:
  explicit InputWriter(FileHandle pipe) : pipe_(std::move(pipe)) {}
  // Serialises with sorted keys and writes it whole; the system's text when the write fails.
  Result<void> write_message(const json& message);
  void close();

 private:
  std::mutex m_;
  FileHandle pipe_;
};

// The pieces a connection, its reader and every request in flight share.
struct Channel {
  explicit Channel(FileHandle input) : in(std::move(input)) {}
  InputWriter in;
  std::atomic<std::int64_t> next_id{1};
  PendingTable pending;
  // The running turn, under `text_m`: what the user asked, the answer's text so far, and the
  // number of notifications taken, so that a page opened mid-turn can take it up where it is.
  std::mutex text_m;
  std::string turn_text;
  // The running turn's entries, as the page keeps them.
  TurnRecord record;
  // Held while a turn's end decides who stores it and while a page asks for the running turn
  // (and takes the conversation on), so that a turn is never left to a page that found it over.
  // Taken before `AcpState` and `text_m`, never under them.
  std::mutex end_m;
  // The prompts sent and not yet ended, oldest first (what the user asked, and whether it went
  // without the situation brief). An adapter answers one prompt after the other, so the text
  // gathered until a turn's end is the oldest's own; a prompt sent meanwhile must not wipe it.
  std::deque<std::pair<std::string, bool>> turns_open;
  std::int64_t notifications = 0;
  // A session being loaded: the agent replays its history as updates, which the conversation
  // holds already (its transcript, or the session's tail when it was adopted).
  std::atomic<bool> replaying{false};
  // Permission requests forwarded to the page and not answered yet.
  std::mutex permissions_m;
  std::set<std::int64_t> permissions;
  // Writes into a repository's .git folder waiting for the person's answer, by the agent's
  // request id (the permission shown carries that id), under `permissions_m`.
  struct HeldWrite {
    WriteTarget where;
    std::string content;
  };
  std::map<std::int64_t, HeldWrite> held_writes;

  std::int64_t take_id() { return next_id.fetch_add(1, std::memory_order_seq_cst); }

  // The running turn's journal (none for a project without a data folder), and the id of the
  // turn it holds, under `text_m`. Last: its writer reads the members above until it stops.
  std::string journal_id;
  std::unique_ptr<TurnJournal> journal;
};

// The journal's content for the running turn, taken under `text_m`: {id, prompt, bare, entries}.
ojson journal_snapshot(Channel& ch);

struct Started {
  std::int64_t id;
  std::shared_ptr<Slot> slot;
};
// Takes an id, puts a slot under it, writes the request. The write's error when it fails (the
// slot is taken out again).
Result<Started> start_request(Channel& ch, const std::string& method, const json& params);
// The result value, or "no answer from the agent for `<method>`", or the error value as JSON.
Result<json> send_request(Channel& ch, const std::string& method, const json& params, std::chrono::milliseconds wait);

void send_result(InputWriter& in, std::int64_t id, const json& result);
void send_error(InputWriter& in, std::int64_t id, int code, const std::string& message);

// Kinds of incoming message, by the integer `id` and the string `method`.
struct Incoming {
  std::optional<std::int64_t> id;
  std::optional<std::string> method;
};
Incoming classify(const json& message);
// The reply carried by a message with an id and no method.
Reply reply_of(const json& message);

// What the output reader makes of one line of the adapter's output. A reply is handed to the
// request waiting under its id and the text of an agent message chunk is added to the turn
// text here; requests and notifications are left to the caller.
struct LineTaken {
  enum class Kind {
    Blank,         // nothing but white space
    End,           // not UTF-8: the stream is not to be trusted further
    NotJson,       // logged and skipped
    Reply,         // `routed` tells whether a request was waiting for it
    Request,       // `id`, `method`, `params`
    Notification,  // `method`, `params`, `seq`
    Other,         // JSON, but neither a reply nor a call
  };
  Kind kind = Kind::Blank;
  std::int64_t id = 0;
  std::string method;
  json params;
  bool routed = false;
  std::int64_t seq = 0;   // the notification's number on this channel, from 1
  std::string why;        // End, NotJson: the reason the line is dropped
  bool replayed = false;  // an update of a loaded session's history: not for the page
};
LineTaken take_line(Channel& ch, const std::string& raw);

// Where a file request of the agent may go: the clean path when it lies in the session folder.
std::optional<fs::path> resolve_in_cwd(const fs::path& cwd, const std::string& requested);

// Where a write to `target` (a path `resolve_in_cwd` let through) lands; none when the session
// folder cannot be resolved.
std::optional<WriteTarget> write_target(const fs::path& cwd, const fs::path& target);
// Writes an agent's text file, creating its folders below the session folder and never that
// folder itself once it is gone; the error as the agent is told it.
Result<void> write_agent_file(const WriteTarget& where, const std::string& content);
// The options of the permission asked before a write into .git, and the one that allows it.
inline constexpr const char* kAllowWrite = "allow_once";
json held_write_permission(const std::string& shown_path);

inline constexpr const char* kRefusedPath =
    "refused: path outside the project folder — this client only reads and writes inside the session cwd";
inline constexpr const char* kNotHandled = "method not handled by this client";

// A line's first `max` bytes without splitting a UTF-8 character.
std::string excerpt(const std::string& line, std::size_t max);

}  // namespace pm::acp
