/*
 * Runs a Node adapter process for each open conversation and exchanges JSON-RPC messages with it
 * over its pipes. connect_agent launches the process, starts a reader thread and a stderr thread,
 * then opens or resumes a session; the reader must run before the first request, since replies
 * arrive through it. The reader answers the agent's file requests, and passes permission requests
 * and notifications to the page as events. AcpState's map of connections is guarded by its mutex
 * `m`, while a Channel is shared between its connection and its reader, so it outlives whichever
 * goes first.
 */
#include "agent/acp.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <thread>
#include <vector>

#include "agent/conversations.hpp"
#include "agent/session_registry.hpp"
#include "core/log.hpp"
#include "core/ports/mcp_link.hpp"
#include "core/text.hpp"
#include "platform/agent_tools.hpp"
#include "platform/folders.hpp"
#include "platform/jobs.hpp"
#include "platform/process.hpp"
#include "platform/resources.hpp"
#include "processes/services.hpp"
#include "projects/projects.hpp"

namespace pm::acp {

namespace {
constexpr const char* kTarget = "app_lib::acp";
// Far above any message the adapter writes; a bound so that a runaway line cannot eat memory.
constexpr std::size_t kMaxLine = 256u << 20;
// Past this, a line's buffer is given back once the line is handled.
constexpr std::size_t kLargeLine = 4u << 20;
// A message or thought chunk's text past this goes to the page in notifications of at most this
// size, cut between characters: the page takes each notification in one script evaluation, and
// one of 100 MB stops its window for seconds.
constexpr std::size_t kPagePiece = 1u << 20;

}  // namespace

// Called by the thread that starts a reader, before the reader exists; counted from inside the new
// thread, a reader could be missed by wait_idle.
void ThreadCount::enter() {
  std::lock_guard lock(m_);
  ++n_;
}

void ThreadCount::leave() {
  {
    std::lock_guard lock(m_);
    --n_;
  }
  // Notified after the lock is released, so a woken waiter does not block at once on the same
  // mutex.
  cv_.notify_all();
}

// Returns true at once when the count is already zero, and false when threads are still running at
// the limit.
bool ThreadCount::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return n_ == 0; });
}

AcpState::AcpState() {
#ifdef PM_ADAPTER_DEV_BASE
  if (std::string base = PM_ADAPTER_DEV_BASE; !base.empty()) settings_.dev_adapter_base = fs::path(base);
#endif
}

// A copy, so a start under way keeps the settings it began with even if set_settings runs
// meanwhile.
AcpSettings AcpState::settings() const {
  std::lock_guard lock(settings_m_);
  return settings_;
}

void AcpState::set_settings(AcpSettings s) {
  std::lock_guard lock(settings_m_);
  settings_ = std::move(s);
}

// Names a conversation in the connection map, the sessions file and the log sources: "p1" and "c2"
// give "p1/c2". prepare_fork_session writes under this key what connect_agent later reads, so both
// must build it here.
std::string conversation_key(const std::string& project_id, const std::string& conversation) {
  return project_id + "/" + conversation;
}

// ---- Discovery and launch

namespace {

// The error_code overload makes a missing or unreadable path false instead of an exception.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path adapter_under(const fs::path& base) {
  return base / "vendor" / "node_modules" / "@agentclientprotocol" / "claude-agent-acp" / "dist" / "index.js";
}

}  // namespace

std::optional<fs::path> find_adapter_script(const App& app, const AcpSettings& settings) {
  // Never the current folder's ancestors: a planted node_modules there would run as the agent.
  if (auto res = app.resource_folder(); res && is_file(adapter_under(*res))) return adapter_under(*res);
  // Tried second, so the adapter in the resource folder wins where both exist.
  if (settings.dev_adapter_base && is_file(adapter_under(*settings.dev_adapter_base)))
    return adapter_under(*settings.dev_adapter_base);
  return std::nullopt;
}

std::string agent_missing_message() {
  return std::string("Claude Code is not installed on this machine. Install it from ") + kAgentDownloadUrl +
         ", then restart pellow-marsk.";
}

std::string node_missing_message() {
  return std::string("Node is not installed on this machine. The ACP adapter runs on it. Install it from ") +
         kNodeSiteHost + ", then restart pellow-marsk.";
}

// Looks for the adapter script, the agent's program and Node in that order, and the first one
// missing decides the message. On success the caller owns the process and its pipe ends: nothing
// here will stop it later.
Result<Launched> launch_adapter(const App& app, const AcpSettings& settings, Profile profile, const fs::path& cwd) {
  auto script = find_adapter_script(app, settings);
  if (!script) return Err(profile == Profile::Interactive ? kAdapterMissing : kAdapterNotFound);
  auto cli = find_agent_cli();
  if (!cli) return Err(agent_missing_message());
  auto node = find_node();
  if (!node) return Err(node_missing_message());
  if (profile == Profile::Interactive)
    log::info(kTarget, "[acp] moteur : " + cli->string() + " · node : " + node->string());

  proc::SpawnSpec spec;
  spec.program = *node;
  spec.argv = {node->string(), script->string()};
  spec.cwd = cwd;
  spec.env_set.emplace_back("CLAUDE_CODE_EXECUTABLE", cli->string());
  if (profile == Profile::Interactive) spec.env_set.emplace_back("MCP_TOOL_TIMEOUT", "900000");
  spec.in = proc::Input::Pipe;
  spec.out = proc::Output::Pipe;
  // A piped stderr must be drained, or the adapter blocks once the pipe is full; agent_stderr_loop
  // does that for the interactive profile. The other profile discards it and needs no such thread.
  spec.err = profile == Profile::Interactive ? proc::Output::Pipe : proc::Output::Null;
  spec.cgroup_procs_fd = job_cgroup_procs_fd();
  spec.cgroup_dir_fd = job_cgroup_dir_fd();
  auto spawned = proc::spawn(spec);
  if (!spawned.ok()) {
    // Node found by the search but gone by the launch reads as Node missing.
    if (ends_with(spawned.error(), "(os error 2)") && !is_file(*node)) return Err(node_missing_message());
    // Also reached with error 2 while Node is still in place: something else was missing then,
    // such as the working folder, and blaming Node would mislead.
    return Err("could not start the agent: " + spawned.error());
  }
  attach_to_job(spawned->pid, spawned->in_cgroup);
  Launched out;
  out.pid = spawned->pid;
  out.in = std::move(spawned->in);
  out.out = std::move(spawned->out);
  out.err = std::move(spawned->err);
  return out;
}

// ---- Shutdown

namespace {

void end_tree(proc::Pid pid, bool reaped) {
  // To kill(), 0 means the caller's own process group and negative numbers mean other groups or
  // every process, so such a pid must not go further.
  if (pid <= 0) return;
  // Once reaped, a pid may be given to a stranger. It is used again only while its process group
  // has members, since the system does not reuse the number as long as that group exists.
  if (!reaped) {
    kill_tree(pid);
  } else if (proc::group_has_members(pid)) {
    // The adapter is gone and reaped, but its group still holds what it started.
    proc::kill_process_tree(pid);
    release_from_job(pid);
  }
}

}  // namespace

// Callers hold the state's mutex, so the killing is left to a detached thread. The pid and the
// reaped flag are copied first, because the connection may be freed before that thread runs.
void stop_agent_async(const AgentConnection& connection) {
  if (connection.channel) connection.channel->in.close();
  proc::Pid pid = connection.pid;
  bool reaped = connection.reaped;
  std::thread([pid, reaped] { end_tree(pid, reaped); }).detach();
}

void shutdown_all_agents(AcpState& state) {
  {
    std::lock_guard lock(state.m);
    auto all = std::move(state.connections);
    state.connections.clear();
    for (auto& [key, c] : all) {
      if (c->channel) c->channel->in.close();
      // Done on this thread, unlike in stop_agent_async: a detached thread could be cut off by the
      // program's exit before it had killed anything.
      end_tree(c->pid, c->reaped);
    }
  }
  // The readers emit "acp://closed" and end the turns as the pipes close; let them.
  state.threads->wait_idle(std::chrono::seconds(5));
}

// ---- Service-start redirect of permission requests

namespace {

// Splits at Unicode white space, so a no-break space separates words too. U8_NEXT moves `i` past
// one character and gives a negative value for malformed bytes, which stay in the word unchanged.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  std::int32_t i = 0, n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // A moved-from string has unspecified contents, hence the clear() before the next word.
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(s.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// "  npm   run\tdev " becomes "npm run dev", and text of white space alone becomes empty. Quotes
// mean nothing here: spaces inside them are folded as well.
std::string normalize_command(std::string_view text) {
  std::string out;
  for (const auto& w : words_of(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// `command` must already be normalized, since it is compared with normalized declarations. A
// service matches anywhere in the command: "npm run dev" is found in "cd web && npm run dev
// --host". Other kinds must be the whole command, or all that follows a leading `cd`. The first
// match in list order wins.
std::optional<Service> find_started_service(const std::string& command, const std::vector<Service>& services) {
  for (const auto& s : services) {
    std::string declared = normalize_command(s.command);
    // An empty string is found in any command, so a service declared without one would match
    // everything.
    if (declared.empty()) continue;
    if (s.kind == Kind::Service) {
      if (command.find(declared) != std::string::npos) return s;
      continue;
    }
    // Only the first "&&" counts. For a declared "make", "cd app && make" splits into "cd app" and
    // "make" and matches; "cd a && cd b && make" leaves "cd b && make" and does not.
    auto amp = command.find("&&");
    if (amp != std::string::npos) {
      std::string before = trim(command.substr(0, amp));
      if (starts_with(before, "cd ")) {
        if (trim(command.substr(amp + 2)) == declared) return s;
        continue;
      }
    }
    if (command == declared) return s;
  }
  return std::nullopt;
}

namespace {

// True when the request was answered here, refused on the user's behalf.
bool redirect_permission(const AppHandle& app, Channel& ch, const std::string& project_id,
                         const std::string& conversation, std::int64_t id, const json& params) {
  // The params come from the agent in any shape, so each level is checked before it is read.
  const json* tool = params.is_object() && params.contains("toolCall") ? &params["toolCall"] : nullptr;
  std::optional<std::string> text;
  if (tool && tool->is_object()) {
    if (auto raw = tool->find("rawInput"); raw != tool->end() && raw->is_object()) {
      if (auto c = raw->find("command"); c != raw->end() && c->is_string()) text = c->get<std::string>();
    }
    // The title stands in only when the raw input has no command text.
    if (!text)
      if (auto t = tool->find("title"); t != tool->end() && t->is_string()) text = t->get<std::string>();
  }
  // From here on, whatever prevents a match returns false, and the request goes to the person as
  // usual.
  if (!text) return false;
  std::string command = normalize_command(*text);
  auto store = app->state<Store>();
  if (!store) return false;
  auto services = declared_services(*store, project_id);
  if (!services.ok()) return false;
  auto matched = find_started_service(command, *services);
  if (!matched) return false;

  // The answer when no usable refusal is offered. Otherwise the first option whose kind begins
  // with "reject", such as "reject_once", is selected by its id.
  json outcome = {{"outcome", "cancelled"}};
  if (auto opts = params.find("options"); opts != params.end() && opts->is_array()) {
    for (const auto& o : *opts) {
      if (!o.is_object()) continue;
      auto k = o.find("kind");
      if (k == o.end() || !k->is_string() || !starts_with(k->get<std::string>(), "reject")) continue;
      if (auto oid = o.find("optionId"); oid != o.end() && oid->is_string())
        outcome = {{"optionId", *oid}, {"outcome", "selected"}};
      break;
    }
  }
  send_result(ch.in, id, json{{"outcome", outcome}});
  ojson payload = {{"conversation", conversation},
                   {"serviceId", matched->id},
                   {"serviceName", matched->name},
                   {"projectId", project_id}};
  (void)app->emit("acp://redirect", payload);
  return true;
}

// A tool call, or its update, is written to the turn's journal at once: what it did to the
// project stays on record even when the program dies inside it.
bool is_tool_update(const json& params) {
  if (!params.is_object()) return false;
  auto u = params.find("update");
  if (u == params.end() || !u->is_object()) return false;
  auto kind = u->find("sessionUpdate");
  // A kind that is not a string compares unequal instead of throwing.
  return kind != u->end() && (*kind == "tool_call" || *kind == "tool_call_update");
}

// Handed by value to a detached thread: the shared pointers keep the channel and the thread count
// alive after the connection has left the map.
struct ReaderSetup {
  AppHandle app;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<ThreadCount> threads;
  std::string project_id;
  std::string conversation;
  fs::path cwd;
};

// What the agent's lines make the program log is capped with its other records.
std::string agent_source(const ReaderSetup& r) { return "agent " + conversation_key(r.project_id, r.conversation); }

// Runs on the reader thread, so later lines wait while a file is read or written. Whatever needs a
// person's answer is recorded under its id and left open instead, and reading goes on.
void handle_agent_request(const ReaderSetup& r, std::int64_t id, const std::string& method, const json& params) {
  Channel& ch = *r.channel;
  if (method == "session/request_permission") {
    if (redirect_permission(r.app, ch, r.project_id, r.conversation, id, params)) return;
    {
      // Recorded before the event goes out, because the page's answer may arrive on another thread
      // as soon as it does.
      std::lock_guard lock(ch.permissions_m);
      ch.permissions.insert(id);
    }
    ojson payload = {
        {"conversation", r.conversation}, {"requestId", id}, {"params", params}, {"projectId", r.project_id}};
    (void)r.app->emit("acp://permission", payload);
    return;
  }
  if (method == "fs/read_text_file" || method == "fs/write_text_file") {
    bool write = method == "fs/write_text_file";
    std::string path, content;
    if (params.is_object()) {
      if (auto p = params.find("path"); p != params.end() && p->is_string()) path = p->get<std::string>();
      if (auto c = params.find("content"); c != params.end() && c->is_string()) content = c->get<std::string>();
    }
    // A session folder moved or deleted is said as such, and nothing is made in its place.
    if (auto here = project_folder_present(r.cwd); !here.ok()) return send_error(ch.in, id, -32000, here.error());
    auto target = resolve_in_cwd(r.cwd, path);
    if (!target) {
      log::warn_from(
          agent_source(r), kTarget,
          std::string(write ? "[acp] écriture refusée hors du projet : " : "[acp] lecture refusée hors du projet : ") +
              lossy_utf8(excerpt(path, 300)));
      send_error(ch.in, id, -32000, kRefusedPath);
      return;
    }
    if (!write) {
      auto bytes = read_whole_file(*target);
      if (!bytes.ok()) return send_error(ch.in, id, -32000, "cannot read: " + bytes.error());
      // JSON text has to be UTF-8, so other bytes cannot be carried in the reply.
      if (!is_valid_utf8(*bytes))
        return send_error(ch.in, id, -32000, "cannot read: stream did not contain valid UTF-8");
      return send_result(ch.in, id, json{{"content", *bytes}});
    }
    auto where = write_target(r.cwd, *target);
    if (!where) return send_error(ch.in, id, -32000, "the project's folder is gone: " + lossy_utf8(r.cwd.native()));
    if (where->git) {
      // Whatever the conversation's mode: the person sees the file the write reaches (a link's
      // target, not the link) and answers; the agent's request waits for them.
      std::string shown = lossy_utf8(where->path.lexically_relative(where->root).native());
      // lexically_relative works on the text alone and follows no link, so this stays the path as
      // asked while `shown` names the file reached.
      std::string asked = lossy_utf8(target->lexically_relative(r.cwd).native());
      {
        std::lock_guard lock(ch.permissions_m);
        // The content moves in with its target, since nothing is written until the answer comes;
        // as with permissions, it is stored before the event is emitted.
        ch.held_writes[id] = Channel::HeldWrite{*where, std::move(content)};
      }
      // `params` is worded as an agent's request; `gitWrite` tells the page it is the program's
      // own, to be put in the page's words, and `asked` the path as the agent gave it.
      ojson payload = {{"conversation", r.conversation},
                       {"gitWrite", shown},
                       {"requestId", id},
                       {"params", held_write_permission(shown)},
                       {"projectId", r.project_id}};
      if (asked != shown) payload["asked"] = asked;
      (void)r.app->emit("acp://permission", payload);
      return;
    }
    auto w = write_agent_file(*where, content);
    if (!w.ok()) return send_error(ch.in, id, -32000, w.error());
    return send_result(ch.in, id, nullptr);
  }
  log::warn_from(agent_source(r), kTarget, "[acp] unhandled agent method: " + lossy_utf8(excerpt(method, 200)));
  // -32601 is JSON-RPC's "method not found". Even an unknown request gets a reply, or the agent
  // would go on waiting for one.
  send_error(ch.in, id, -32601, kNotHandled);
}

namespace {

// Emits a notification, a long text chunk in pieces (each with the same number and fields).
void emit_notification(const ReaderSetup& r, ojson payload) {
  // Looked up without adding a key to a notification of another shape.
  auto field = [](ojson* o, const char* key) -> ojson* {
    if (!o || !o->is_object()) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &*it;
  };
  // Points into `payload` itself, so assigning through it changes what the next emit sends; a null
  // from any level passes through to the end.
  ojson* text = field(field(field(field(&payload, "params"), "update"), "content"), "text");
  if (!text || !text->is_string() || text->get_ref<const std::string&>().size() <= kPagePiece) {
    (void)r.app->emit("acp://notification", payload);
    return;
  }
  // Moved out rather than copied, as the text can be very large; the payload's own text is
  // refilled with one piece per round.
  const std::string whole = std::move(text->get_ref<std::string&>());
  for (std::size_t at = 0; at < whole.size();) {
    // A cut that falls inside a character steps back to its first byte. With a three-byte
    // character starting at 1048575, the end moves from 1048576 to 1048575 and the character opens
    // the next piece. The text is valid UTF-8 by now, so this takes at most three steps and `at`
    // still advances.
    std::size_t end = std::min(whole.size(), at + kPagePiece);
    while (end < whole.size() && end > at && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80) --end;
    *text = whole.substr(at, end - at);
    (void)r.app->emit("acp://notification", payload);
    at = end;
  }
}

}  // namespace

// Lives until the pipe ends or take_line refuses a line. It is the only reader of the adapter's
// stdout, so a request sent from another thread gets its reply only while this loop runs.
void agent_reader_loop(ReaderSetup r, int fd) {
  {
    proc::LineReader reader(fd, 8192, kMaxLine);
    Channel& ch = *r.channel;
    std::string raw;
    bool open = true;
    const std::string source = agent_source(r);
    while (open && reader.next(raw)) {
      LineTaken got = take_line(ch, raw);
      switch (got.kind) {
        case LineTaken::Kind::End:
          open = false;  // a line that is not UTF-8 ends the stream
          log::warn_from(
              source, kTarget,
              "[acp] ligne refusée (" + got.why + "), flux de l'agent abandonné : " + lossy_utf8(excerpt(raw, 200)));
          break;
        case LineTaken::Kind::NotJson:
          log::warn_from(source, kTarget,
                         "[acp] ligne non-JSON : " + excerpt(trim(raw), 200) + " (" + excerpt(got.why, 200) + ")");
          break;
        case LineTaken::Kind::Request:
          handle_agent_request(r, got.id, got.method, got.params);
          break;
        case LineTaken::Kind::Notification: {
          if (got.replayed) break;
          ojson payload = {{"conversation", r.conversation},
                           {"method", got.method},
                           {"params", got.params},
                           {"projectId", r.project_id},
                           {"seq", got.seq}};
          emit_notification(r, std::move(payload));
          if (ch.journal && got.method == "session/update") ch.journal->touch(is_tool_update(got.params));
          break;
        }
        case LineTaken::Kind::Blank:
        // Nothing left to do for a reply: take_line has already dealt with it.
        case LineTaken::Kind::Reply:
        case LineTaken::Kind::Other:
          break;
      }
      // A large chunk is done with: its buffer and the values made of it go back to the system
      // rather than idling until the next one.
      if (raw.capacity() >= kLargeLine) {
        // clear() would keep the capacity; swapping with an empty temporary gives the buffer up.
        std::string().swap(raw);
        got = LineTaken{};
        return_free_memory();
      }
    }
  }
  // Closed first, then every waiting request and turn ends at once: the page ignores the turn
  // end of a closed conversation, and nothing waits out a time-out for a dead adapter.
  (void)r.app->emit("acp://closed", ojson{{"conversation", r.conversation}, {"projectId", r.project_id}});
  r.channel->pending.close();
  // Comes last: shutdown_all_agents waits on this count so that the closed event is out and the
  // turns are ended before it returns.
  r.threads->leave();
}

// Not counted in ThreadCount, so shutdown does not wait for it. Stderr may hold any bytes, hence
// the lossy conversion before logging.
void agent_stderr_loop(std::string source, int fd) {
  proc::LineReader reader(fd, 8192, 64 * 1024);
  std::string line;
  while (reader.next(line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    log::warn_from(source, kTarget, "[acp stderr] " + lossy_utf8(line));
  }
}

// Call with the state's mutex held, as it changes the connection. try_wait reaps an adapter that
// has ended, and the flag must record it: end_tree depends on it, and the pid cannot be waited for
// twice.
bool still_running(AgentConnection& c) {
  if (c.reaped) return false;
  if (proc::try_wait(c.pid)) {
    c.reaped = true;
    return false;
  }
  return true;
}

json mcp_servers(const std::string& url) {
  return json::array({json{{"headers", json::array()}, {"name", "pellow-marsk"}, {"type", "http"}, {"url", url}}});
}

}  // namespace

// Safe to repeat for an open conversation: a live adapter in the same folder is kept and its
// stored start report returned. A dead one, or one in another folder, is stopped and replaced.
Result<json> connect_agent(const AppHandle& app, const std::string& project_id, const std::string& conversation,
                           const std::string& kind, const fs::path& folder) {
  auto state = app->state<AcpState>();
  if (!state) return Err("agent state not set up");
  std::string key = conversation_key(project_id, conversation);
  {
    // Held only for the lookup. The start below may wait on several replies, and holding the mutex
    // meanwhile would block every other conversation.
    std::lock_guard lock(state->m);
    auto it = state->connections.find(key);
    if (it != state->connections.end()) {
      if (still_running(*it->second) && it->second->cwd.native() == folder.native()) return it->second->start_report;
      stop_agent_async(*it->second);
      state->connections.erase(it);
    }
  }

  AcpSettings settings = state->settings();
  Launched launched = TRY(launch_adapter(*app, settings, Profile::Interactive, folder));
  auto conn = std::make_shared<AgentConnection>();
  conn->pid = launched.pid;
  conn->cwd = folder;
  conn->project_id = project_id;
  conn->channel = std::make_shared<Channel>(std::move(launched.in));
  Channel& ch = *conn->channel;
  auto journals = app->state<TurnJournals>();
  if (settings.journal && journals)
    if (auto store = app->state<Store>())
      if (auto transcript = transcript_file(*store, project_id, conversation)) {
        // The journal belongs to the channel, so a shared pointer captured here would form a cycle
        // and neither would be freed. The journal is also set before the reader starts, which
        // reads it without a lock.
        Channel* raw = conn->channel.get();
        ch.journal = std::make_unique<TurnJournal>(journals, journal_path(*transcript), settings.journal_every,
                                                   [raw] { return journal_snapshot(*raw); });
      }

  state->threads->enter();
  std::thread(agent_reader_loop, ReaderSetup{app, conn->channel, state->threads, project_id, conversation, folder},
              launched.out.release())
      .detach();
  std::thread(agent_stderr_loop, "agent " + key + " stderr", launched.err.release()).detach();

  // A start that fails past the launch ends its adapter rather than leaving it to the job.
  auto fail = [&](std::string why) -> Error {
    // The connection is not in the map yet, so nobody else would stop this adapter. Once its pipe
    // closes, the reader emits the closed event and leaves as usual.
    log::warn(kTarget, "[acp] start failed: " + excerpt(why, 2000));
    ch.in.close();
    kill_tree(conn->pid);
    return Err(std::move(why));
  };

  // Announcing the two file methods is what makes the agent send them to handle_agent_request; no
  // terminal is offered.
  json caps = {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", false}};
  auto init =
      send_request(ch, "initialize", json{{"clientCapabilities", caps}, {"protocolVersion", 1}}, settings.request_wait);
  if (!init.ok()) return fail(init.error());

  auto link = app->state<McpLink>();
  if (!link) return fail(kNoMcpLink);
  auto url = link->register_agent_session(project_id, conversation);
  if (!url.ok()) return fail(url.error());
  json servers = mcp_servers(*url);
  std::string cwd_text = lossy_utf8(folder.string());

  std::optional<json> session;
  bool resumed = false;
  // A resume that fails is only logged, and the conversation falls through to a new session.
  if (auto entry = load_session_entry(*app, key)) {
    const char* method = entry->fork ? "session/fork" : "session/load";
    // Set around this one request, so that the history the agent sends back while loading is
    // marked as replayed and the reader drops it.
    ch.replaying = true;
    auto r = send_request(ch, method, json{{"cwd", cwd_text}, {"mcpServers", servers}, {"sessionId", entry->id}},
                          settings.request_wait);
    ch.replaying = false;
    if (!r.ok()) {
      log::warn(kTarget, "[acp] reprise impossible (" + r.error() + "), nouvelle session");
    } else if (!r->is_object() || !r->contains("sessionId")) {
      // A load may omit the id, since the stored one still names the session. A fork must return a
      // new one: falling back on the stored id would continue the source conversation's session.
      if (entry->fork) {
        log::warn(kTarget, "[acp] le fork n'a rendu aucune session, on repart à neuf");
      } else {
        session = json{{"loaded", *r}, {"sessionId", entry->id}};
        resumed = true;
      }
    } else {
      session = *r;
      resumed = true;
    }
  }
  if (!session) {
    auto r = send_request(ch, "session/new", json{{"cwd", cwd_text}, {"mcpServers", servers}}, settings.request_wait);
    if (!r.ok()) return fail(r.error());
    session = *r;
  }
  auto sid = session->is_object() ? session->find("sessionId") : session->end();
  if (!session->is_object() || sid == session->end() || !sid->is_string())
    return fail("the agent returned no sessionId");
  conn->session_id = sid->get<std::string>();
  // Lets the next connect_agent for this key find the session and resume it.
  save_session_entry(*app, key, conn->session_id, kind);
  conn->start_report = json{{"initialize", *init}, {"resumed", resumed}, {"session", *session}};

  std::lock_guard lock(state->m);
  // Looked up again because the mutex was free during the start. If two calls both found no entry
  // and the other finished first, this one stops its own adapter and returns the other's report,
  // leaving one adapter per conversation.
  auto it = state->connections.find(key);
  if (it != state->connections.end()) {
    if (still_running(*it->second) && it->second->cwd.native() == folder.native()) {
      stop_agent_async(*conn);
      return it->second->start_report;
    }
    stop_agent_async(*it->second);
    state->connections.erase(it);
  }
  state->connections[key] = conn;
  return conn->start_report;
}

// Sends nothing to the agent. It stores the source's session id under the child's key with the
// fork mark, and the fork itself is requested when connect_agent first opens the child. The source
// must be open, since its id is taken from the live connection.
Result<std::string> prepare_fork_session(const AppHandle& app, const std::string& project_id, const std::string& source,
                                         const std::string& child) {
  auto state = app->state<AcpState>();
  if (!state) return Err("the conversation being forked has no agent open");
  std::string session;
  {
    // Covers just the copying of the id; the sessions file is written after it is released.
    std::lock_guard lock(state->m);
    auto it = state->connections.find(conversation_key(project_id, source));
    if (it == state->connections.end()) return Err("the conversation being forked has no agent open");
    session = it->second->session_id;
  }
  if (session.empty()) return Err("the conversation being forked has no session yet");
  update_sessions_file(*app, conversation_key(project_id, child),
                       json{{"fork", true}, {"id", session}, {"kind", "conversation"}});
  return session;
}

}  // namespace pm::acp
