/*
 * Sends JSON-RPC requests to an agent process, sorts the lines it prints back, and places the
 * files it asks to write. A sender registers a slot, writes its line, then blocks on the slot;
 * whoever feeds output lines to `take_line` wakes it through the pending table. Notifications go
 * another way: while a turn is open they grow its text and record under `text_m`. File writes are
 * a chain to be called in order: `resolve_in_cwd` accepts or refuses a path, `write_target`
 * resolves its links, `write_agent_file` writes there.
 */
#include "agent/channel.hpp"

#include <limits>

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "projects/project_paths.hpp"

namespace pm::acp {

void Slot::put(Reply reply) {
  {
    std::lock_guard lock(m_);
    // The first outcome wins: a reply that comes after a drop, or a second reply, is discarded.
    if (done_) return;
    reply_ = std::move(reply);
    done_ = true;
  }
  cv_.notify_all();
}

// Leaves `reply_` alone, so dropping a slot that was already filled does not lose its reply.
void Slot::drop() {
  {
    std::lock_guard lock(m_);
    done_ = true;
  }
  cv_.notify_all();
}

std::optional<Reply> Slot::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  // The predicate covers spurious wake-ups and also a reply put before the wait began, whose
  // notification nobody heard.
  cv_.wait_for(lock, limit, [&] { return done_; });
  return reply_;
}

std::shared_ptr<Slot> PendingTable::add(std::int64_t id) {
  auto slot = std::make_shared<Slot>();
  std::shared_ptr<Slot> earlier;
  {
    std::lock_guard lock(m_);
    if (closed_) {
      slot->drop();
      return slot;
    }
    // For a new id this creates a null pointer, so `earlier` stays null and there is nothing to
    // drop.
    auto& entry = slots_[id];
    earlier = std::move(entry);
    entry = slot;
  }
  if (earlier) earlier->drop();
  return slot;
}

void PendingTable::remove(std::int64_t id) {
  std::lock_guard lock(m_);
  slots_.erase(id);
}

bool PendingTable::complete(std::int64_t id, Reply reply) {
  std::lock_guard lock(m_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return false;
  // The slot's mutex is taken while the table's is held. Keep that order: no slot method may call
  // back into the table.
  it->second->put(std::move(reply));
  slots_.erase(it);
  return true;
}

bool PendingTable::closed() {
  std::lock_guard lock(m_);
  return closed_;
}

void PendingTable::close() {
  std::map<std::int64_t, std::shared_ptr<Slot>> slots;
  {
    // The flag and the swap share one lock, so a concurrent `add` either lands in the map being
    // dropped or sees `closed_`; no slot can slip between and wait out its limit.
    std::lock_guard lock(m_);
    closed_ = true;
    slots.swap(slots_);
  }
  for (auto& [id, slot] : slots) slot->drop();
}

Result<void> InputWriter::write_message(const json& message) {
  std::string line;
  try {
    // Indent -1 keeps the object on one line, and line breaks inside strings are escaped, so the
    // newline added below is the only one. Strict handling throws on invalid UTF-8, before a byte
    // has reached the pipe.
    line = message.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  line += '\n';
  std::lock_guard lock(m_);
  if (!pipe_.is_open()) return Err(proc::os_error(EPIPE));
  return proc::write_pipe(pipe_, line);
}

void InputWriter::close() {
  std::lock_guard lock(m_);
  (void)pipe_.close();
}

Result<Started> start_request(Channel& ch, const std::string& method, const json& params) {
  std::int64_t id = ch.take_id();
  // The slot must exist before the write: a fast agent could answer at once, and `complete` would
  // find nobody waiting.
  auto slot = ch.pending.add(id);
  json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  auto w = ch.in.write_message(message);
  if (!w.ok()) {
    ch.pending.remove(id);
    return w.release_error();
  }
  return Started{id, std::move(slot)};
}

Result<json> send_request(Channel& ch, const std::string& method, const json& params, std::chrono::milliseconds wait) {
  auto started = TRY(start_request(ch, method, params));
  auto reply = started.slot->wait(wait);
  if (!reply) {
    // Needed after a time-out, or the entry would stay in the table; after a close the id is
    // already gone and this does nothing. A reply arriving later then comes back from `take_line`
    // with `routed` false.
    ch.pending.remove(started.id);
    return Err("no answer from the agent for `" + method + "`");
  }
  if (reply->error) return Err(to_compact(reply->value));
  return std::move(reply->value);
}

void send_result(InputWriter& in, std::int64_t id, const json& result) {
  (void)in.write_message(json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}});
}

void send_error(InputWriter& in, std::int64_t id, int code, const std::string& message) {
  (void)in.write_message(json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

Incoming classify(const json& message) {
  Incoming out;
  if (!message.is_object()) return out;
  if (auto it = message.find("id"); it != message.end()) {
    // `is_number_integer` is true for unsigned values too, hence the second test. The parser
    // stores non-negative numbers as unsigned, so the usual ids take the next branch; one above
    // the signed maximum, such as 9223372036854775808, leaves `id` empty.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      out.id = it->get<std::int64_t>();
    } else if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        out.id = static_cast<std::int64_t>(v);
    }
  }
  if (auto it = message.find("method"); it != message.end() && it->is_string()) out.method = it->get<std::string>();
  return out;
}

Reply reply_of(const json& message) {
  // The presence of `error` decides, whatever its value, even when a `result` stands beside it.
  if (auto it = message.find("error"); it != message.end()) return Reply{true, *it};
  if (auto it = message.find("result"); it != message.end()) return Reply{false, *it};
  return Reply{false, nullptr};
}

ojson journal_snapshot(Channel& ch) {
  // Takes `text_m` itself, so a caller already holding that mutex would deadlock.
  std::lock_guard lock(ch.text_m);
  ojson out = ojson::object();
  out["id"] = ch.journal_id;
  out["prompt"] = ch.turns_open.empty() ? std::string() : ch.turns_open.front().first;
  out["bare"] = !ch.turns_open.empty() && ch.turns_open.front().second;
  out["entries"] = ch.record.entries;
  return out;
}

LineTaken take_line(Channel& ch, const std::string& raw) {
  LineTaken out;
  if (!is_valid_utf8(raw)) {
    out.kind = LineTaken::Kind::End;
    out.why = "not UTF-8";
    return out;
  }
  std::string line = trim(raw);
  if (line.empty()) return out;
  auto parsed = parse_lenient(line);
  if (!parsed.ok()) {
    out.kind = LineTaken::Kind::NotJson;
    out.why = parsed.error();
    return out;
  }
  json message = std::move(*parsed);
  Incoming kind = classify(message);
  if (kind.id && !kind.method) {
    out.kind = LineTaken::Kind::Reply;
    out.id = *kind.id;
    out.routed = ch.pending.complete(*kind.id, reply_of(message));
    return out;
  }
  if (!kind.method) {
    out.kind = LineTaken::Kind::Other;
    return out;
  }
  out.method = std::move(*kind.method);
  // Moves the value out of `message`, which must not be read for its params after this.
  if (auto p = message.find("params"); p != message.end()) out.params = std::move(*p);
  if (kind.id) {
    out.kind = LineTaken::Kind::Request;
    out.id = *kind.id;
    return out;
  }
  out.kind = LineTaken::Kind::Notification;
  // Held to the end of the function, so the number and what the update adds change together: a
  // page reading `notifications` and the entries under this lock gets a matching pair.
  std::lock_guard lock(ch.text_m);
  // Counted before the filters below, so replayed updates and those between turns use up numbers
  // too.
  out.seq = ++ch.notifications;
  if (out.params.is_object()) {
    auto u = out.params.find("update");
    if (u != out.params.end() && u->is_object()) {
      auto su = u->find("sessionUpdate");
      std::string kind = su != u->end() && su->is_string() ? su->get<std::string>() : std::string();
      if (ch.replaying.load() &&
          (kind == "user_message_chunk" || kind == "agent_message_chunk" || kind == "agent_thought_chunk" ||
           kind == "tool_call" || kind == "tool_call_update" || kind == "plan")) {
        out.replayed = true;
        return out;
      }
      // Between turns nothing reads the record, and the next prompt clears it: an agent's
      // updates then must not pile up in it.
      if (ch.turns_open.empty()) return out;
      auto content = u->find("content");
      if (kind == "agent_message_chunk" && content != u->end() && content->is_object()) {
        auto text = content->find("text");
        if (text != content->end() && text->is_string()) ch.turn_text += text->get_ref<const std::string&>();
      }
      // Every kind of update reaches the record here, whereas `turn_text` gathers message chunks
      // alone.
      ch.record.take(*u);
    }
  }
  return out;
}

namespace {

// ".." and "." worked out on the text of the path, as the agent wrote it.
fs::path clean(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    if (part == ".") continue;
    if (part == "..") {
      // At the root there is nothing left to remove, so ".." is ignored there: "/a/../../b"
      // becomes "/b".
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    // A trailing slash yields an empty last part; appending it would put the slash back.
    if (part.empty()) continue;
    out /= part;
  }
  return out;
}

}  // namespace

std::optional<fs::path> resolve_in_cwd(const fs::path& cwd, const std::string& requested) {
  if (requested.empty()) return std::nullopt;
  fs::path p(requested);
  fs::path joined = p.is_absolute() ? p : cwd / p;
  fs::path cleaned = clean(joined);
  std::error_code ec;
  fs::path root = fs::canonical(cwd, ec);
  if (ec) return std::nullopt;
  // The nearest ancestor that exists decides, links followed: a link out of the folder refuses
  // every path through it, while new files and folders below the folder are allowed.
  fs::path probe = cleaned;
  // With cwd /p and only /p/src existing, "src/new/a.txt" fails at /p/src/new/a.txt and
  // /p/src/new, then resolves at /p/src, which lies under the root, so the full path is accepted.
  for (;;) {
    ec.clear();
    fs::path c = fs::canonical(probe, ec);
    if (!ec) {
      if (!lies_under(c, root)) return std::nullopt;
      // Returns the path with its links unresolved; `write_target` is what follows them.
      return cleaned;
    }
    // A link that leads nowhere would be followed by the write: refused like one leading out.
    if (fs::is_symlink(fs::symlink_status(probe, ec))) return std::nullopt;
    // The parent of "/" is "/" itself, so without this stop the loop would never end.
    if (!probe.has_relative_path()) return std::nullopt;
    probe = probe.parent_path();
  }
}

std::optional<WriteTarget> write_target(const fs::path& cwd, const fs::path& target) {
  std::error_code ec;
  fs::path root = fs::canonical(cwd, ec);
  if (ec) return std::nullopt;
  // The existing part with its links resolved, then the parts still to be made.
  fs::path probe = target;
  fs::path rest;
  for (;;) {
    ec.clear();
    fs::path c = fs::canonical(probe, ec);
    if (!ec) {
      // If /p/src links to /p/lib, a target /p/src/new/a.txt gives `c` = /p/lib and `rest` =
      // new/a.txt, hence /p/lib/new/a.txt. An empty `rest` is not appended, as that would add a
      // trailing slash.
      probe = rest.empty() ? c : c / rest;
      break;
    }
    if (!probe.has_relative_path()) return std::nullopt;
    rest = rest.empty() ? probe.filename() : probe.filename() / rest;
    probe = probe.parent_path();
  }
  WriteTarget out{root, probe, false};
  // Compared part by part below the root: .git/hooks/x sets the flag, .gitignore does not, nor
  // does a .git folder above the root.
  for (const auto& part : probe.lexically_relative(root))
    if (part == ".git") out.git = true;
  return out;
}

Result<void> write_agent_file(const WriteTarget& where, const std::string& content) {
  // Comes before any folder is made, so that a missing project folder ends the write here.
  TRY(project_folder_present(where.root));
  std::error_code ec;
  if (where.path.parent_path() != where.root) make_folders_below(where.root, where.path.parent_path(), ec);
  if (ec) return Err("cannot write: " + ec.message());
  auto file = open_truncated(where.path, 0644);
  if (!file.ok()) return Err("cannot write: " + file.error());
  auto w = write_all(*file, content);
  // A failed close counts as a failed write, since the system may report a write error only then.
  if (w.ok()) w = file->close();
  if (!w.ok()) return Err("cannot write: " + w.error());
  return {};
}

json held_write_permission(const std::string& shown_path) {
  // `acp_respond_permission_command` compares the chosen `optionId` with `kAllowWrite`; any other
  // choice, or none, refuses the write.
  return json{
      {"options", json::array({json{{"kind", "allow_once"}, {"name", "Allow"}, {"optionId", kAllowWrite}},
                               json{{"kind", "reject_once"}, {"name", "Reject"}, {"optionId", "reject_once"}}})},
      {"toolCall",
       {{"kind", "edit"}, {"locations", json::array({json{{"path", shown_path}}})}, {"title", "Write " + shown_path}}}};
}

std::string excerpt(const std::string& line, std::size_t max) {
  if (line.size() <= max) return line;
  // Steps back while the first byte cut off is a continuation byte. For "ab€" (5 bytes) and `max`
  // 3, byte 3 lies inside the sign, so `n` falls to 2 and "ab" remains.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
  return line.substr(0, n);
}

}  // namespace pm::acp
