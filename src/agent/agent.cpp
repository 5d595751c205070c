// The agent client's place in the program: its states at set-up, the title suggestion and the
// transcripts.

#include <fmt/format.h>

#include "agent/acp.hpp"
#include "agent/command_bodies.hpp"
#include "agent/conversations.hpp"
#include "agent/oneshot.hpp"
#include "agent/session_registry.hpp"
#include "agent/turn_journal.hpp"
#include "core/commands.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/ports/mcp_peers.hpp"
#include "core/ports/session_kinds.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/json_store.hpp"
#include "projects/project_paths.hpp"
#include "projects/projects.hpp"

namespace pm {

namespace {

class RegistryKinds : public SessionKinds {
 public:
  SessionKindMap read(const AppHandle& app) override { return app ? session_kinds(*app) : SessionKindMap{}; }
};

// The fork tool's calls into the conversations and their agents.
class ClientForks : public ForkPeer {
 public:
  std::string parent_of(const AppHandle& app, const std::string& project_id, const std::string& id) override {
    auto store = app->state<Store>();
    return store ? find_conversation(*store, project_id, id) : std::string();
  }
  Result<ForkChild> create_child(const AppHandle& app, const std::string& project_id, const std::string& source,
                                 const std::string& title) override {
    auto store = app->state<Store>();
    if (!store) return Err(kPeerUnavailable);
    auto child = TRY(create_fork_conversation(*store, project_id, source, title));
    return ForkChild{child.id, child.title};
  }
  Result<void> prepare_session(const AppHandle& app, const std::string& project_id, const std::string& source,
                               const std::string& child) override {
    TRY(acp::prepare_fork_session(app, project_id, source, child));
    return {};
  }
};

constexpr const char* kTitlePrompt =
    "Voici le premier message d'un développeur dans une conversation avec un agent de code.\n"
    "\n"
    "Donne un titre court qui nomme le sujet, dans la langue du message, quatre mots maximum. Aucun guillemet, "
    "aucune ponctuation finale, rien d'autre que le titre.\n"
    "\n"
    "Le message :\n";

}  // namespace

// The agent's answer made a tab title: its first line, without quotes at either end.
Result<std::string> clean_title(std::string_view answer) {
  auto unquote = [](std::string t) {
    std::size_t b = 0, e = t.size();
    while (b < e && t[b] == '"') ++b;
    while (e > b && t[e - 1] == '"') --e;
    return t.substr(b, e - b);
  };
  std::string t = unquote(trim(answer));
  if (auto lf = t.find('\n'); lf != std::string::npos) {
    t.resize(lf);
    if (!t.empty() && t.back() == '\r') t.pop_back();
  }
  // Quotes around the first line alone go too ("\"Titre\"\nsuite"), and so do Markdown's
  // heading marks before it and emphasis marks around it ("## **Titre**").
  t = trim(unquote(trim(t)));
  auto strip_marks = [](std::string v) {
    std::size_t b = 0;
    while (b < v.size() && v[b] == '#') ++b;
    if (b > 0 && b < v.size() && v[b] != ' ') b = 0;  // "#hashtag" is a word
    v = trim(v.substr(b));
    // Emphasis goes by pairs, one mark at each end: "`parser` rapide" keeps its code marks.
    auto mark = [](char c) { return c == '*' || c == '_' || c == '`'; };
    std::size_t l = 0, r = v.size();
    while (r - l >= 2 && mark(v[l]) && v[r - 1] == v[l]) ++l, --r;
    return trim(v.substr(l, r - l));
  };
  t = trim(unquote(strip_marks(t)));
  if (t.empty() || char_count(t) > 60) return Err("titre inexploitable");
  return t;
}

namespace {

std::optional<fs::path> transcript_path(Store& store, const std::string& project_id, const std::string& conversation) {
  return transcript_file(store, project_id, conversation);
}

// The last entries a page keeps of a conversation.
constexpr std::size_t kTranscriptKept = 250;

// Transcripts follow the other stores: one that cannot be read is set aside (and the page
// told) before anything is written over it. The page's writes and the back end's appends
// share its lock.
JsonStore& transcript_files() {
  // `transcript_path` makes the folder.
  static JsonStore* store = new JsonStore(StoreWords{.target = "app_lib::acp"});
  return *store;
}

Result<ojson> decode_transcript(std::string_view text) {
  return parse_json_ordered(text, ParseLimits{.keep_last_duplicate = true});
}

const Codec<ojson> kTranscriptCodec{decode_transcript,
                                    [](const ojson& v) -> Result<std::string> { return to_compact(v); }};

std::string text_of(const ojson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void append_kept(ojson& held, const ojson& entries) {
  if (!held.is_array()) held = ojson::array();
  for (const auto& e : entries) held.push_back(e);
  if (held.size() > kTranscriptKept)
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(held.size() - kTranscriptKept));
}

// Whether the transcript holds the turn of that journal id already.
bool holds_turn(const ojson& held, const std::string& id) {
  if (id.empty() || !held.is_array()) return false;
  for (const auto& e : held)
    if (e.is_object() && text_of(e, "journal") == id) return true;
  return false;
}

// Appends turns each led by its journal id, leaving out those the transcript holds already (a
// fold of the same turn's journal came first).
Result<void> append_turns_once(const fs::path& path, const ojson& entries) {
  TRY(transcript_files().change<ojson>(path, kTranscriptCodec, [&](ojson& held) -> Result<void> {
    ojson kept = ojson::array();
    bool skip = false;
    for (const auto& e : entries) {
      if (e.is_object() && e.contains("journal")) skip = holds_turn(held, text_of(e, "journal"));
      if (!skip) kept.push_back(e);
    }
    append_kept(held, kept);
    return {};
  }));
  return {};
}

}  // namespace

Result<ojson> conversation_suggest_title_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto pid = TRY(a.str("projectId"));
  auto text = TRY(a.str("text"));
  fs::path folder = TRY(project_root(*store, pid));
  AppHandle app = a.app();
  OneShotRequest req;
  req.folder = lossy_utf8(folder.string());
  req.label = "title";
  req.prompt = std::string(kTitlePrompt) + take_chars(text, 1200);
  req.model = "haiku";
  req.timeout = std::chrono::seconds(45);
  std::string answer = TRY(blocking("titre interrompu : ", [app, req]() -> Result<std::string> {
    auto query = app->state<OneShotQuery>();
    if (!query) return Err(kNoOneShotQuery);
    return query->run(app, req);
  }));
  return ojson(TRY(clean_title(answer)));
}

Result<ojson> transcript_read_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto journals = TRY(a.state<acp::TurnJournals>("journals"));
  auto pid = TRY(a.str("projectId"));
  auto conversation = TRY(a.str("conversation"));
  auto path = transcript_path(*store, pid, conversation);
  if (!path) return ojson::array();
  // A turn a killed run left in its journal is read with the rest, once. One that cannot be
  // written into the transcript (a full disk) is read after it all the same, and the page told:
  // it says so, and its own write stores it once the disk allows.
  ojson unsaved = ojson::array();
  std::string why;
  // Turns this run could not store, tried again first.
  if (auto state = a.app()->state<acp::AcpState>()) {
    std::lock_guard lock(state->unstored_m);
    auto it = state->unstored.find(acp::conversation_key(pid, conversation));
    if (it != state->unstored.end()) {
      if (auto r = append_turns_once(*path, it->second); r.ok()) {
        state->unstored.erase(it);
      } else {
        why = r.error();
        for (const auto& e : it->second) unsaved.push_back(e);
      }
    }
  }
  ojson left = ojson::array();
  if (auto folded = fold_journal(*journals, acp::journal_path(*path), &left); !folded.ok()) {
    log::warn("app_lib::acp", "[acp] turn journal of " + conversation + " not folded: " + folded.error());
    if (!left.empty()) why = folded.error();
    // The same turn kept in memory and in its journal is read once.
    if (!left.empty() && !holds_turn(unsaved, text_of(left[0], "journal")))
      for (auto& e : left) unsaved.push_back(std::move(e));
  }
  if (!unsaved.empty())
    (void)a.app()->emit("acp://unsaved", ojson{{"conversation", conversation}, {"error", why}, {"projectId", pid}});
  auto loaded = transcript_files().read_keeping<ojson>(*path, decode_transcript);
  ojson out = loaded.state == loaded.Read ? std::move(loaded.value) : ojson::array();
  if (!unsaved.empty() && out.is_array()) append_kept(out, unsaved);
  return out;
}

Result<ojson> transcript_write_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto journals = TRY(a.state<acp::TurnJournals>("journals"));
  auto pid = TRY(a.str("projectId"));
  auto conversation = TRY(a.str("conversation"));
  auto entries = TRY(a.any("entries"));
  auto replace = TRY(a.opt_bool("replace")).value_or(false);
  auto after = TRY(a.opt_u64("after"));
  std::string label = "project:" + pid;
  // While the project's window is open, only its own writes land.
  if (a.window_label() != label && a.app()->shell() && a.app()->shell()->window_exists(label)) return ojson(nullptr);
  auto path = transcript_path(*store, pid, conversation);
  if (!path) return ojson(nullptr);
  TRY(project_folder_present(TRY(project_root(*store, pid))));
  // A giant turn's entries come as their head, naming the turn whose text the back end holds:
  // the page does not send 100 MB back.
  if (auto state = a.app()->state<acp::AcpState>())
    TRY(acp::fill_held_texts(*state, acp::conversation_key(pid, conversation), entries));
  // A page that wrote before reading what was saved would replace the history with its tail:
  // only a clear (`replace`) may leave fewer entries than the file holds, up to the number a
  // page keeps.
  TRY(transcript_files().change<ojson>(*path, kTranscriptCodec, [&](ojson& held) -> Result<void> {
    // A page that wrote the file last sends only what its turns added: the entries go after the
    // `after` ones the file holds, refused unless it holds exactly those (the page then writes
    // it whole).
    if (after) {
      std::size_t had = held.is_array() ? held.size() : 0;
      if (!entries.is_array() || had != *after)
        return Err(fmt::format("transcript not written: it holds {} entries, not {}", had, *after));
      append_kept(held, entries);
      return {};
    }
    if (!replace && entries.is_array()) {
      std::size_t had = held.is_array() ? held.size() : 0;
      std::size_t given = entries.size();
      if (given < std::min(had, kTranscriptKept)) {
        log::warn("app_lib::acp",
                  fmt::format("transcript of {} refused: {} entries would replace {}", conversation, given, had));
        return Err(fmt::format("transcript not written: {} entries would replace {}", given, had));
      }
    }
    held = entries;
    return {};
  }));
  // The page's transcript holds the turns it saw end, and those it read: their journal, and what
  // this run could not store, have done their work.
  if (auto state = a.app()->state<acp::AcpState>(); state && !after) {
    std::lock_guard lock(state->unstored_m);
    state->unstored.erase(acp::conversation_key(pid, conversation));
  }
  {
    fs::path journal = acp::journal_path(*path);
    auto held = journals->lock();
    std::error_code ec;
    journals->released(journal);
    if (!journals->live(journal, held)) fs::remove(journal, ec);
  }
  return ojson(nullptr);
}

Result<void> append_transcript(Store& store, const std::string& project_id, const std::string& conversation,
                               const ojson& entries) {
  auto path = transcript_path(store, project_id, conversation);
  if (!path) return unknown_project(project_id);
  TRY(transcript_files().change<ojson>(*path, kTranscriptCodec, [&](ojson& held) -> Result<void> {
    append_kept(held, entries);
    return {};
  }));
  return {};
}

std::optional<fs::path> transcript_file(Store& store, const std::string& project_id, const std::string& conversation) {
  auto data = project_data_dir(store, project_id);
  if (!data) return std::nullopt;
  fs::path logs = *data / "logs";
  std::error_code ec;
  make_folders_below(data->parent_path(), logs, ec);  // never the project's folder, when it is gone
  return logs / ("transcript-" + dash_key(conversation) + ".json");
}

ojson stored_turn_entries(const std::string& asked, const ojson& produced, const ojson& turn, bool died,
                          const std::string& command) {
  ojson entries = ojson::array();
  if (!asked.empty()) {
    ojson user = ojson::object();
    user["kind"] = "user";
    user["text"] = asked;
    entries.push_back(std::move(user));
  }
  bool said = false;
  std::string text;
  for (const auto& e : produced) {
    if (!e.is_object()) continue;
    if (e.value("kind", std::string()) == "agent") {
      text += e.value("text", std::string());
      if (!trim(e.value("text", std::string())).empty()) said = true;
    }
    entries.push_back(e);
  }
  if (command == "/compact") {
    std::string error;
    if (turn.value("ok", false) == false)
      error = acp::error_line(json(turn.contains("error") ? turn["error"] : ojson()));
    acp::end_compaction(entries, turn.value("ok", false) ? nullptr : &error);
  } else if (turn.value("ok", false) == false) {
    ojson error = ojson::object();
    error["kind"] = "error";
    error["text"] = acp::error_line(json(turn.contains("error") ? turn["error"] : ojson()));
    if (died) error["cut"] = true;
    // ACP's `authRequired` (JSON-RPC's first server code, named by its message), or the API's refusal
    // of the key: the page tells how to sign in, and the message goes again once that is done.
    const json failure = turn.contains("error") ? json(turn["error"]) : json();
    bool required = failure.is_object() && failure.contains("code") && failure["code"] == -32000 &&
                    failure.contains("message") && failure["message"].is_string() &&
                    starts_with(failure["message"].get<std::string>(), "Authentication required");
    bool key = acp::key_refused(failure, text);
    if (required || key) error["auth"] = true;
    if (key) error["key"] = true;
    if ((!said || required || key) && !asked.empty()) error["resend"] = asked;
    // The page words a known reason in its own language; the text stays for older versions.
    if (auto why = text_of(turn, "why"); !why.empty()) error["why"] = why;
    entries.push_back(std::move(error));
  } else if (turn.contains("result") && turn["result"].is_object() &&
             text_of(turn["result"], "stopReason") == "cancelled") {
    ojson stopped = ojson::object();
    stopped["kind"] = "error";
    stopped["text"] = "stopped by the person";
    stopped["stopped"] = true;
    entries.push_back(std::move(stopped));
  }
  return entries;
}

namespace {

constexpr const char* kProgramStopped = "pellow-marsk stopped mid-turn";

}  // namespace

Result<void> mark_fork_child(Store& store, const std::string& project_id, const std::string& parent,
                             const std::string& child, bool ok, const std::string& reason) {
  auto path = transcript_path(store, project_id, parent);
  if (!path) return unknown_project(project_id);
  std::error_code ec;
  if (!fs::exists(*path, ec)) return {};
  TRY(transcript_files().change<ojson>(*path, kTranscriptCodec, [&](ojson& held) -> Result<void> {
    if (!held.is_array()) return Err("transcript not read");
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (!it->is_object() || text_of(*it, "kind") != "fork" || text_of(*it, "id") != child) continue;
      (*it)["state"] = ok ? "done" : "failed";
      if (ok)
        it->erase("reason");
      else
        (*it)["reason"] = reason;
      return {};
    }
    return {};
  }));
  return {};
}

Result<void> fold_journal(acp::TurnJournals& journals, const fs::path& journal, ojson* unsaved) {
  fs::path transcript = acp::journal_transcript(journal);
  if (transcript.empty()) return {};
  auto held = journals.lock();
  if (journals.live(journal, held)) return {};
  std::error_code ec;
  if (!fs::exists(journal, ec)) return {};
  auto bytes = read_whole_file(journal);
  if (!bytes.ok()) return Err("cannot read: " + bytes.error());
  auto parsed = parse_json_ordered(*bytes, ParseLimits{.keep_last_duplicate = true});
  if (!parsed.ok() || !parsed->is_object()) {
    // A journal cut short by the disk is kept aside, never folded half.
    std::string problem = parsed.ok() ? "not an object" : parsed.error();
    auto kept = transcript_files().set_aside(journal, problem);
    if (kept.ok()) fs::remove(journal, ec);
    return Err("turn journal unreadable: " + problem);
  }
  const ojson& j = *parsed;
  std::string id = text_of(j, "id");
  ojson produced = j.contains("entries") && j["entries"].is_array() ? j["entries"] : ojson::array();
  ojson turn;
  bool died = true;
  if (j.value("ended", false) && j.contains("turn") && j["turn"].is_object()) {
    turn = j["turn"];
    died = j.value("died", false);
  } else {
    turn = ojson{{"ok", false}, {"error", kProgramStopped}, {"why", "program"}};
  }
  ojson entries = stored_turn_entries(text_of(j, "prompt"), produced, turn, died,
                                      acp::command_of(text_of(j, "prompt"), j.value("bare", false)));
  // A relaunch that had produced nothing yet leaves nothing to keep.
  bool nothing = !j.value("ended", false) && text_of(j, "prompt").empty() && produced.empty();
  if (!entries.empty() && !nothing) {
    if (!id.empty()) entries[0]["journal"] = id;
    auto written = transcript_files().change<ojson>(transcript, kTranscriptCodec, [&](ojson& held) -> Result<void> {
      // Folded already, by a run that stopped before the journal went, or stored from memory.
      if (holds_turn(held, id)) return {};
      append_kept(held, entries);
      return {};
    });
    if (!written.ok()) {
      if (unsaved) *unsaved = std::move(entries);
      return written.release_error();
    }
  }
  fs::remove(journal, ec);
  if (ec) log::warn("app_lib::acp", "[acp] turn journal folded but not removed: " + ec.message());
  return {};
}

void fold_all_journals(Store& store, acp::TurnJournals& journals) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(store.m);
    for (const auto& p : store.projects) ids.push_back(p.id);
  }
  for (const auto& pid : ids) {
    auto data = project_data_dir(store, pid);
    if (!data) continue;
    std::error_code ec;
    fs::directory_iterator it(*data / "logs", ec), end;
    std::vector<fs::path> found;
    for (; !ec && it != end; it.increment(ec))
      if (!acp::journal_transcript(it->path()).empty()) found.push_back(it->path());
    for (const auto& f : found)
      if (auto r = fold_journal(journals, f); !r.ok())
        log::warn("app_lib::acp", "[acp] " + f.string() + ": " + r.error());
  }
}

void setup_agent(const AppHandle& app) {
  app->manage(std::make_shared<acp::AcpState>());
  auto journals = std::make_shared<acp::TurnJournals>();
  app->manage(journals);
  // What a run killed mid-turn left behind is in the transcripts before any page reads them.
  if (auto store = app->state<Store>()) fold_all_journals(*store, *journals);
}

std::shared_ptr<SessionKinds> make_session_kinds() { return std::make_shared<RegistryKinds>(); }
std::shared_ptr<ForkPeer> make_fork_peer() { return std::make_shared<ClientForks>(); }

}  // namespace pm
