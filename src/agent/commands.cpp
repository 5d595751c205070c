// The page's commands on a conversation's agent (start, prompt turns, and the session controls),
// and the table of every command of the agent client.

#include "core/commands.hpp"

#include <atomic>
#include <thread>

#include "agent/acp.hpp"
#include "agent/command_bodies.hpp"
#include "agent/conversations.hpp"
#include "agent/session_registry.hpp"
#include "agent/turn_journal.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/window_registry.hpp"
#include "platform/resources.hpp"
#include "projects/project_paths.hpp"
#include "projects/projects.hpp"
#include "tasks/situation.hpp"

namespace pm {

namespace acp {

namespace {

// The length JavaScript gives the text: characters past U+FFFF count twice.
std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  return n;
}

const std::string* held_match(const AcpState::HeldTurn& turn, const std::string& kind, const std::string& head,
                              const std::string& tail, std::uint64_t length) {
  for (const auto& [k, t] : turn.texts) {
    const std::string& text = *t;
    if (k != kind || text.size() < head.size() || text.size() < tail.size() || !starts_with(text, head) ||
        !ends_with(text, tail))
      continue;
    if (utf16_length(text) == length) return &text;
  }
  return nullptr;
}

}  // namespace

Result<void> fill_held_texts(AcpState& state, const std::string& key, json& entries) {
  if (!entries.is_array()) return {};
  std::optional<AcpState::HeldTurn> turn;
  for (auto& e : entries) {
    if (!e.is_object()) continue;
    auto h = e.find("held");
    if (h == e.end()) continue;
    const json named = *h;
    e.erase("held");
    std::string id = named.is_object() ? named.value("turn", std::string()) : std::string();
    if (!turn) {
      std::lock_guard lock(state.held_m);
      auto it = state.held.find(key);
      if (it != state.held.end()) turn = it->second;
    }
    auto length = named.is_object() && named.contains("length") && named["length"].is_number_unsigned()
                      ? named["length"].get<std::uint64_t>()
                      : 0;
    auto tail = named.is_object() ? named.value("tail", std::string()) : std::string();
    const std::string* text = turn && turn->turn == id ? held_match(*turn, e.value("kind", std::string()),
                                                                    e.value("text", std::string()), tail, length)
                                                       : nullptr;
    if (!text) return Err("transcript not written: the text of turn " + id + " is no longer held");
    e["text"] = *text;
  }
  return {};
}

}  // namespace acp

using namespace acp;

namespace {

// Past these, a turn's end hands its freed memory back to the system.
constexpr std::size_t kLargeTurnText = 4u << 20;
constexpr std::size_t kLargeTurnEntries = 10000;

// The connection under the key, with `AcpState` locked by the caller.
AgentConnection* find_locked(AcpState& state, const std::string& key) {
  auto it = state.connections.find(key);
  return it == state.connections.end() ? nullptr : it->second.get();
}

// The adapter outlives the agent's own program. When that program dies, the adapter drops the
// session: the turn fails with "process exited unexpectedly" and every later prompt with
// "Resource not found" (-32002) for that session. Such an adapter can no longer answer.
bool session_lost(const json& error) {
  if (!error.is_object()) return false;
  auto code = error.find("code");
  auto data = error.find("data");
  if (code != error.end() && code->is_number_integer() && code->get<std::int64_t>() == -32002 && data != error.end() &&
      data->is_object() && data->contains("sessionId"))
    return true;
  auto message = error.find("message");
  return message != error.end() && message->is_string() &&
         message->get_ref<const std::string&>().find("process exited unexpectedly") != std::string::npos;
}

// Ends the conversation's adapter when it is still the one that answered on `channel`: its reader
// then announces the end to the page, and the next start loads the session in a fresh adapter.
void end_lost_adapter(const AppHandle& app, const std::string& key, const std::shared_ptr<Channel>& channel) {
  auto state = app->state<AcpState>();
  if (!state) return;
  std::lock_guard lock(state->m);
  auto it = state->connections.find(key);
  if (it == state->connections.end() || it->second->channel != channel) return;
  stop_agent_async(*it->second);
  state->connections.erase(it);
}

// Whether the window shows that project: its own project window, or a launcher that opened it
// and has not gone back to the list.
bool window_holds(const AppHandle& app, const std::string& label, const std::string& project_id) {
  if (label == "project:" + project_id) return true;
  auto windows = app->state<WindowRegistry>();
  if (!windows) return false;
  std::lock_guard lock(windows->m);
  auto it = windows->held.find(label);
  return it != windows->held.end() && it->second == project_id;
}

// The calling page takes the conversation on: it will store the turns it sees end. A window
// that does not show the project (a preview) stores nothing and takes nothing on.
void claim(const AppHandle& app, AcpState& state, const std::string& project_id, const std::string& conversation,
           const std::string& label) {
  Shell* shell = app->shell();
  if (!shell || label.empty() || !window_holds(app, label, project_id)) return;
  auto page = shell->page_load(label);
  if (!page) return;
  std::lock_guard lock(state.m);
  state.claims[conversation_key(project_id, conversation)] = PageClaim{label, *page};
}

// Whether the page that took the conversation on is still there to store its turn: the same
// page in a window that still shows the project.
bool page_holds(const AppHandle& app, AcpState& state, const std::string& project_id, const std::string& key) {
  PageClaim c;
  {
    std::lock_guard lock(state.m);
    auto it = state.claims.find(key);
    if (it == state.claims.end()) return false;
    c = it->second;
  }
  Shell* shell = app->shell();
  if (!shell || !window_holds(app, c.label, project_id)) return false;
  auto page = shell->page_load(c.label);
  return page && *page == c.page;
}

// A turn that ended with no page to store it goes into the transcript from here, as the page
// would have kept it: the message, what the agent produced, and the failure. False when it
// could not be written.
bool store_turn(const AppHandle& app, const std::string& project_id, const std::string& conversation,
                const std::string& asked, bool bare, const ojson& produced, const ojson& turn, bool died,
                const std::string& journal_id) {
  auto store = app->state<Store>();
  if (!store) return false;
  ojson entries = stored_turn_entries(asked, produced, turn, died, command_of(asked, bare));
  if (entries.empty()) return true;
  // The journal's id: a fold of the same turn's journal, or its store from memory, finds it there.
  if (!journal_id.empty()) entries[0]["journal"] = journal_id;
  auto r = append_transcript(*store, project_id, conversation, entries);
  if (!r.ok()) {
    log::warn("app_lib::acp", "[acp] turn of " + conversation + " not stored: " + r.error());
    if (auto state = app->state<AcpState>()) {
      std::lock_guard lock(state->unstored_m);
      ojson& held = state->unstored[conversation_key(project_id, conversation)];
      if (!held.is_array()) held = ojson::array();
      for (auto& e : entries) held.push_back(std::move(e));
    }
  }
  // A fork child's end shows on its parent's marker, as the page would have set it, unless a
  // page holds the parent (its own store then writes the marker).
  if (std::string parent = find_conversation(*store, project_id, conversation); !parent.empty()) {
    auto state = app->state<AcpState>();
    if (!state || !page_holds(app, *state, project_id, conversation_key(project_id, parent))) {
      bool ok = turn.value("ok", false);
      std::string reason = ok ? std::string() : error_line(json(turn.contains("error") ? turn["error"] : ojson()));
      if (auto m = mark_fork_child(*store, project_id, parent, conversation, ok, reason); !m.ok())
        log::warn("app_lib::acp", "[acp] fork marker of " + conversation + " not stored: " + m.error());
    }
  }
  return r.ok();
}

// A journal left by a killed run is folded before a new turn's journal takes its place.
void fold_before_turn(const AppHandle& app, const std::string& project_id, const std::string& conversation) {
  auto store = app->state<Store>();
  auto journals = app->state<TurnJournals>();
  if (!store || !journals) return;
  auto transcript = transcript_file(*store, project_id, conversation);
  if (!transcript) return;
  if (auto r = fold_journal(*journals, journal_path(*transcript)); !r.ok())
    log::warn("app_lib::acp", "[acp] turn journal of " + conversation + " not folded: " + r.error());
}

// Every turn of the program gets its own id: a window matches the end of the turn its prompt
// started by it, whatever other windows send to the same conversation meanwhile.
std::string next_turn_id() {
  static std::atomic<std::uint64_t> counter{0};
  return "turn-" + std::to_string(++counter);
}

// `shown`: the message as the page shows it, when it differs from what the agent is sent (a
// fork's brief, a task's request): the turn is stored with it.
Result<ojson> prompt(const AppHandle& app, AcpState& state, const std::string& project_id,
                     const std::string& conversation, const std::string& text, bool bare,
                     const std::optional<std::string>& shown) {
  std::string key = conversation_key(project_id, conversation);
  std::string prompt_text = text;
  if (!bare) {
    std::string brief = TRY(blocking("situation interrompue : ", [app, project_id]() -> Result<std::string> {
      return build_situation(app, project_id);
    }));
    prompt_text = brief + "\n---\n\n" + text;
  }
  std::shared_ptr<Channel> channel;
  std::int64_t id = 0;
  std::shared_ptr<Slot> slot;
  std::string turn_id = next_turn_id();
  fold_before_turn(app, project_id, conversation);
  bool fresh = false;
  {
    std::lock_guard lock(state.m);
    AgentConnection* c = find_locked(state, key);
    if (!c) return Err(kNoSession);
    channel = c->channel;
    id = channel->take_id();
    slot = channel->pending.add(id);
    {
      std::lock_guard text_lock(channel->text_m);
      fresh = channel->turns_open.empty();
      if (fresh) {
        channel->turn_text.clear();
        channel->record.begin(text, bare);
        channel->journal_id = new_journal_id();
      }
      channel->turns_open.emplace_back(shown ? *shown : text, bare);
    }

    json params = {{"prompt", json::array({json{{"text", prompt_text}, {"type", "text"}}})},
                   {"sessionId", c->session_id}};
    // Told before the agent can read the prompt: an agent that dies of it closes its stream, and
    // the reader's "acp://closed" must come after this start, or a page would count the turn
    // again once the conversation is already closed and show a dead agent as busy.
    (void)app->emit("acp://turn-start",
                    ojson{{"conversation", conversation}, {"projectId", project_id}, {"turn", turn_id}});
    auto w = channel->in.write_message(
        json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "session/prompt"}, {"params", params}});
    if (!w.ok()) {
      channel->pending.remove(id);
      {
        std::lock_guard text_lock(channel->text_m);
        channel->turns_open.pop_back();
      }
      return w.release_error();
    }
  }
  // Outside `AcpState`: a fold holds the journals' lock while it asks whether a page holds one.
  if (fresh && channel->journal) channel->journal->begin();
  auto wait = state.settings().turn_wait;
  auto threads = state.threads;
  threads->enter();
  std::thread([app, channel, slot, id, conversation, project_id, key, wait, threads, turn_id] {
    auto reply = slot->wait(wait);
    std::string text, asked, journal_id;
    bool bare = false, more = false;
    ojson produced;
    std::size_t entry_count = 0;
    std::unique_lock end_lock(channel->end_m);
    {
      std::lock_guard lock(channel->text_m);
      text = std::move(channel->turn_text);
      channel->turn_text.clear();
      produced = std::move(channel->record.entries);
      channel->record.clear();
      entry_count = produced.size();
      if (!channel->turns_open.empty()) {
        asked = channel->turns_open.front().first;
        bare = channel->turns_open.front().second;
        channel->turns_open.pop_front();
      }
      more = !channel->turns_open.empty();
      journal_id = channel->journal_id;
      if (more) {
        channel->journal_id = new_journal_id();
        channel->record.begin(channel->turns_open.front().first, channel->turns_open.front().second);
      }
    }
    bool died = !reply && channel->pending.closed();
    ojson turn = ojson::object();
    turn["id"] = turn_id;
    if (!reply) {
      channel->pending.remove(id);
      turn["ok"] = false;
      turn["error"] = "turn with no answer (timed out)";
    } else if (reply->error) {
      turn["ok"] = false;
      turn["error"] = ojson(reply->value);
      if (session_lost(reply->value)) {
        died = true;
        log::warn("app_lib::acp", "[acp] the agent's program is gone under its adapter; the adapter is ended");
        end_lost_adapter(app, key, channel);
      }
    } else {
      turn["ok"] = true;
      turn["result"] = ojson(reply->value);
    }
    // A giant text goes in the event only up to a bound: the page asks for the rest, and the
    // turn is held below for it.
    bool hold = text.size() > kEventText;
    turn["text"] = excerpt(text, kEventText);
    if (hold) turn["textBytes"] = text.size();
    if (died) {
      if (!reply) turn["error"] = "the agent's process ended mid-turn";
      turn["cut"] = true;
      turn["why"] = "agent";
    } else if (!reply) {
      turn["why"] = "timeout";
    }
    // Stored before the page hears of the end: a page that opens now reads it with the rest.
    auto state = app->state<AcpState>();
    bool by_page = state && page_holds(app, *state, project_id, key);
    bool stored = !by_page && store_turn(app, project_id, conversation, asked, bare, produced, turn, died, journal_id);
    if (channel->journal) {
      if (more) {
        // The next prompt's turn takes the journal over; this one is stored or the page's.
        channel->journal->begin();
      } else if (stored) {
        channel->journal->end(nullptr);
      } else {
        // Until the page's transcript (or the next fold) holds the turn, its journal keeps it
        // as it ended.
        ojson last = ojson{
            {"id", journal_id}, {"prompt", asked}, {"bare", bare}, {"entries", hold ? produced : std::move(produced)},
            {"ended", true},    {"turn", turn},    {"died", died}};
        std::weak_ptr<App> weak = app;
        std::function<bool()> held;
        if (by_page)
          held = [weak, project_id, key] {
            auto a = weak.lock();
            auto st = a ? a->state<AcpState>() : nullptr;
            return st && page_holds(a, *st, project_id, key);
          };
        channel->journal->end(&last, std::move(held));
      }
    }
    if (state) {
      std::optional<AcpState::HeldTurn> kept;
      if (hold && by_page) {
        // The long texts move out of the entries, done with now: the answer's one entry is the
        // turn's text itself, held once.
        kept = AcpState::HeldTurn{turn_id, std::make_shared<const std::string>(std::move(text)), {}};
        for (auto& e : produced) {
          auto t = e.is_object() ? e.find("text") : e.end();
          if (t == e.end() || !t->is_string() || t->get_ref<const std::string&>().size() < kHeldEntry) continue;
          auto& s = t->get_ref<std::string&>();
          auto shared = s == *kept->text ? kept->text : std::make_shared<const std::string>(std::move(s));
          kept->texts.emplace_back(e.value("kind", std::string()), std::move(shared));
        }
      }
      std::lock_guard lock(state->held_m);
      if (kept)
        state->held[key] = std::move(*kept);
      else
        state->held.erase(key);
    }
    end_lock.unlock();
    (void)app->emit("acp://turn-end", ojson{{"conversation", conversation}, {"turn", turn}, {"projectId", project_id}});
    // A long turn's entries, text and events were many small blocks, now free: back to the
    // system, or the program keeps the flood's size for good.
    bool large = hold || text.size() >= kLargeTurnText || entry_count >= kLargeTurnEntries;
    turn = ojson();
    produced = ojson();
    std::string().swap(text);
    if (large) return_free_memory();
    threads->leave();
  }).detach();
  return ojson{{"turn", turn_id}};
}

// Writes one message to the live connection under `AcpState`'s lock.
Result<ojson> write_to(AcpState& state, const std::string& key,
                       const std::function<Result<json>(AgentConnection&)>& build) {
  std::lock_guard lock(state.m);
  AgentConnection* c = find_locked(state, key);
  if (!c) return Err(kNoSession);
  json message = TRY(build(*c));
  auto w = c->channel->in.write_message(message);
  if (!w.ok()) return w.release_error();
  return ojson(nullptr);
}

// A request whose reply the command waits for (steering, configuration).
Result<ojson> ask(AcpState& state, const std::string& key, const std::string& method,
                  const std::function<json(const AgentConnection&)>& params) {
  std::shared_ptr<Slot> slot;
  std::shared_ptr<Channel> channel;
  std::int64_t id = 0;
  {
    std::lock_guard lock(state.m);
    AgentConnection* c = find_locked(state, key);
    if (!c) return Err(kNoSession);
    channel = c->channel;
    id = channel->take_id();
    slot = channel->pending.add(id);
    auto w =
        channel->in.write_message(json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params(*c)}});
    if (!w.ok()) {
      channel->pending.remove(id);
      return w.release_error();
    }
  }
  auto reply = slot->wait(state.settings().request_wait);
  if (!reply) {
    channel->pending.remove(id);
    return Err("the agent did not answer");
  }
  if (reply->error) return Err(to_compact(reply->value));
  return ojson(reply->value);
}

// Takes the connection out and ends its tree in the background.
void stop(AcpState& state, const std::string& key) {
  {
    std::lock_guard held(state.held_m);
    state.held.erase(key);
  }
  std::lock_guard lock(state.m);
  auto it = state.connections.find(key);
  if (it == state.connections.end()) return;
  stop_agent_async(*it->second);
  state.connections.erase(it);
}

// What every session control reads first: the agent client's state and the conversation named.
struct SessionArgs {
  std::shared_ptr<AcpState> state;
  std::string project_id;
  std::string conversation;
  std::string key() const { return conversation_key(project_id, conversation); }
};

Result<SessionArgs> session_args(Args& a) {
  auto state = TRY(a.state<AcpState>("state"));
  auto project_id = TRY(a.str("projectId"));
  auto conversation = TRY(a.str("conversation"));
  return SessionArgs{std::move(state), std::move(project_id), std::move(conversation)};
}

Result<ojson> acp_start_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto pid = TRY(a.str("projectId"));
  auto conversation = TRY(a.str("conversation"));
  auto kind = TRY(a.opt_str("kind")).value_or("conversation");
  fs::path folder = TRY(project_root(*store, pid));
  AppHandle app = a.app();
  std::string label = a.window_label();
  json report = TRY(blocking("start interrupted: ", [app, pid, conversation, kind, folder]() {
    return connect_agent(app, pid, conversation, kind, folder);
  }));
  if (auto state = app->state<AcpState>()) claim(app, *state, pid, conversation, label);
  return ojson(report);
}

Result<ojson> acp_prompt_command(Args& a) {
  auto s = TRY(session_args(a));
  auto text = TRY(a.str("text"));
  auto bare = TRY(a.opt_bool("bare")).value_or(false);
  auto shown = TRY(a.opt_str("echo"));
  claim(a.app(), *s.state, s.project_id, s.conversation, a.window_label());
  return prompt(a.app(), *s.state, s.project_id, s.conversation, text, bare, shown);
}

// The conversation's running turn, for a page that opens while it runs: null when no agent
// is connected; else whether a turn runs, its message, the answer's text so far, everything
// it produced so far as entries, and the number of the last notification those include
// (later ones carry higher numbers). The calling page takes the conversation on.
Result<ojson> acp_turn_command(Args& a) {
  auto s = TRY(session_args(a));
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(s.state->m);
    AgentConnection* c = find_locked(*s.state, s.key());
    if (c) channel = c->channel;
  }
  if (!channel) {
    claim(a.app(), *s.state, s.project_id, s.conversation, a.window_label());
    return ojson(nullptr);
  }
  // A turn ending now is either over before the claim (and stored) or this page's to store.
  std::lock_guard end_lock(channel->end_m);
  claim(a.app(), *s.state, s.project_id, s.conversation, a.window_label());
  std::lock_guard lock(channel->text_m);
  ojson out = ojson::object();
  bool running = !channel->turns_open.empty();
  out["running"] = running;
  out["prompt"] = running ? channel->turns_open.front().first : std::string();
  out["bare"] = running && channel->turns_open.front().second;
  out["text"] = running ? channel->turn_text : std::string();
  out["entries"] = running ? channel->record.entries : ojson::array();
  out["seq"] = channel->notifications;
  return out;
}

// The whole text of the conversation's last ended turn, when its end event carried only its
// head (`textBytes`) and the turn is still held.
Result<ojson> acp_turn_text_command(Args& a) {
  auto s = TRY(session_args(a));
  auto turn = TRY(a.str("turn"));
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard lock(s.state->held_m);
    auto it = s.state->held.find(s.key());
    if (it != s.state->held.end() && it->second.turn == turn) text = it->second.text;
  }
  if (!text) return Err("the text of turn " + turn + " is no longer held");
  return ojson(*text);
}

Result<ojson> acp_respond_permission_command(Args& a) {
  auto s = TRY(session_args(a));
  auto request = TRY(a.i64("requestId"));
  auto option = TRY(a.opt_str("optionId"));
  return write_to(*s.state, s.key(), [&](AgentConnection& c) -> Result<json> {
    // Only a request this adapter forwarded and nobody answered: ids restart with each
    // adapter, and an old dialog must not approve a request it never showed.
    std::lock_guard lock(c.channel->permissions_m);
    if (auto held = c.channel->held_writes.find(request); held != c.channel->held_writes.end()) {
      Channel::HeldWrite w = std::move(held->second);
      c.channel->held_writes.erase(held);
      auto done = option && *option == kAllowWrite ? write_agent_file(w.where, w.content)
                                                   : Result<void>(Err("cannot write: refused by the user"));
      if (done.ok()) return json{{"id", request}, {"jsonrpc", "2.0"}, {"result", nullptr}};
      return json{{"error", {{"code", -32000}, {"message", done.error()}}}, {"id", request}, {"jsonrpc", "2.0"}};
    }
    if (!c.channel->permissions.erase(request))
      return Err("aucune demande de permission en attente : " + std::to_string(request));
    json outcome = option ? json{{"optionId", *option}, {"outcome", "selected"}} : json{{"outcome", "cancelled"}};
    return json{{"id", request}, {"jsonrpc", "2.0"}, {"result", {{"outcome", outcome}}}};
  });
}

Result<ojson> acp_cancel_command(Args& a) {
  auto s = TRY(session_args(a));
  return write_to(*s.state, s.key(), [](AgentConnection& c) -> Result<json> {
    return json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", c.session_id}}}};
  });
}

Result<ojson> acp_steer_command(Args& a) {
  auto s = TRY(session_args(a));
  auto text = TRY(a.str("text"));
  return ask(*s.state, s.key(), "_session/steering", [&](const AgentConnection& c) {
    return json{{"_meta", {{"steering", {{"idleBehavior", "promptRequired"}}}}},
                {"prompt", json::array({json{{"text", text}, {"type", "text"}}})},
                {"sessionId", c.session_id}};
  });
}

Result<ojson> acp_set_config_command(Args& a) {
  auto s = TRY(session_args(a));
  auto config = TRY(a.str("configId"));
  auto value = TRY(a.str("value"));
  return ask(*s.state, s.key(), "session/set_config_option", [&](const AgentConnection& c) {
    return json{{"configId", config}, {"sessionId", c.session_id}, {"value", value}};
  });
}

Result<ojson> acp_stop_command(Args& a) {
  auto s = TRY(session_args(a));
  stop(*s.state, s.key());
  return ojson(nullptr);
}

Result<ojson> acp_reset_command(Args& a) {
  auto s = TRY(session_args(a));
  stop(*s.state, s.key());
  remove_session_entry(*a.app(), s.key());
  return ojson(nullptr);
}

Result<ojson> acp_adopt_command(Args& a) {
  auto s = TRY(session_args(a));
  auto session = TRY(a.str("sessionId"));
  stop(*s.state, s.key());
  save_session_entry(*a.app(), s.key(), session, "conversation");
  return ojson(nullptr);
}

}  // namespace

void register_agent_commands(CommandTable& t) {
  // Conversations (conversations.cpp).
  t.sync("conversations_list", conversations_list_command);
  t.sync("conversation_create", conversation_create_command);
  t.sync("conversation_move", conversation_move_command);
  t.sync("conversation_regroup", conversation_regroup_command);
  t.sync("conversation_ready", conversation_ready_command);
  t.sync("conversation_color", conversation_color_command);
  t.sync("conversation_rename", conversation_rename_command);
  t.sync("conversation_delete", conversation_delete_command);
  // The conversation's agent: its start, prompt turns and the session controls (here).
  t.async("acp_start", acp_start_command);
  t.async("acp_prompt", acp_prompt_command);
  t.sync("acp_turn", acp_turn_command);
  t.sync("acp_turn_text", acp_turn_text_command);
  t.sync("acp_respond_permission", acp_respond_permission_command);
  t.sync("acp_cancel", acp_cancel_command);
  t.async("acp_steer", acp_steer_command);
  t.async("acp_set_config", acp_set_config_command);
  t.sync("acp_stop", acp_stop_command);
  t.sync("acp_reset", acp_reset_command);
  t.sync("acp_adopt", acp_adopt_command);
  // Title suggestions and transcripts (agent.cpp).
  t.async("conversation_suggest_title", conversation_suggest_title_command);
  t.sync("transcript_read", transcript_read_command);
  t.sync("transcript_write", transcript_write_command);
}

}  // namespace pm
