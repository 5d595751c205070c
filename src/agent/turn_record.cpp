/*
 * Builds the page's entries for one turn from the agent's session updates. TurnRecord::begin
 * resets the record and notes the command, then take handles each update in order of arrival; the
 * order matters, since text joins the last entry and a tool update looks for an entry added
 * earlier. A compaction is one marker entry, opened by begin or by a notice and closed by a later
 * notice or by end_compaction. The error functions stand apart and read an error reply.
 */
#include "agent/turn_record.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "core/text.hpp"

namespace pm::acp {

namespace {

// The order is the priority: a call with both a description and a command is shown by its command.
constexpr std::array<std::string_view, 10> kBriefKeys = {"file_path", "path",        "pattern", "command", "query",
                                                         "url",       "description", "prompt",  "name",    "id"};
constexpr std::string_view kServiceTool = "pellow-marsk__service_";

bool blank(const std::string& s) { return trim(s).empty(); }

// Null gives an empty text, and a value that is not a text gives its JSON, so the number 12
// becomes "12".
std::string as_text(const json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// A member as the page tests it: present and neither null nor false, 0 or "".
const json* truthy(const json& o, const char* key) {
  // Empty arrays and objects count as present, as they do in JavaScript.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  if ((it->is_string() && it->get_ref<const std::string&>().empty()) || (it->is_boolean() && !it->get<bool>()) ||
      (it->is_number() && it->get<double>() == 0))
    return nullptr;
  return &*it;
}

// Unlike truthy, this lets 0, false and "" through: only an absent or null member gives nullptr.
const json* member(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

// Content that is not a text block, such as an image, gives an empty text.
std::string chunk_text(const json& u) {
  const json* c = member(u, "content");
  if (!c || !c->is_object()) return {};
  auto type = c->find("type");
  auto text = c->find("text");
  if (type == c->end() || *type != "text" || text == c->end() || !text->is_string()) return {};
  return text->get<std::string>();
}

std::string sub_agent(const json* input) {
  if (!input || !input->is_object()) return {};
  auto it = input->find("subagent_type");
  if (it == input->end() || !it->is_string()) return {};
  return trim(it->get<std::string>());
}

ojson diffs_of(const json* content) {
  ojson out = ojson::array();
  if (!content || !content->is_array()) return out;
  for (const auto& c : *content) {
    // The default is a json value, so a type that is a number simply compares unequal; a text
    // default would make value() throw on it.
    if (!c.is_object() || c.value("type", json()) != "diff") continue;
    auto text = [&](const char* k) {
      auto it = c.find(k);
      // A missing or null field reads as an empty text, so the three keys are there in each diff.
      return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    ojson d = ojson::object();
    d["path"] = text("path");
    d["oldText"] = text("oldText");
    d["newText"] = text("newText");
    out.push_back(std::move(d));
  }
  return out;
}

// Only the end of the title is compared, so a prefix before the tool's name does not matter:
// "x__pellow-marsk__service_stop" matches, "pellow-marsk__service_stopped" does not.
bool is_service_tool(const std::string& title) {
  for (std::string_view verb : {"start", "stop", "restart"}) {
    std::string tail = std::string(kServiceTool) + std::string(verb);
    if (title.size() >= tail.size() && title.compare(title.size() - tail.size(), tail.size(), tail) == 0) return true;
  }
  return false;
}

// Text chunks of one kind run on in the last entry of that kind; chunks of another agent message
// start an entry of their own.
void append_text(ojson& entries, const char* kind, const std::string& text, bool apart) {
  // Only the very last entry is looked at: agent text, a thought, then agent text again make three
  // entries.
  if (!apart && !entries.empty() && entries.back().value("kind", std::string()) == kind) {
    auto& last = entries.back();
    last["text"] = last.value("text", std::string()) + text;
    return;
  }
  ojson e = ojson::object();
  e["kind"] = kind;
  e["text"] = text;
  entries.push_back(std::move(e));
}

// The agent's compaction notices, as the page reads them: running, done, failed with a reason.
struct Notice {
  std::string state;
  std::string reason;
};

// The first two notices must be the whole trimmed text; a failure need only begin with its words,
// since a reason may follow.
std::optional<Notice> compaction_notice(const std::string& text) {
  std::string t = trim(text);
  if (t == "Compacting...") return Notice{"running", ""};
  if (t == "Compacting completed.") return Notice{"done", ""};
  constexpr std::string_view failed = "Compacting failed";
  if (t.compare(0, failed.size(), failed) != 0) return std::nullopt;
  // Skips the punctuation before the reason: "Compacting failed: too long" gives "too long", and
  // "Compacting failed." gives an empty reason.
  std::size_t b = failed.size();
  while (b < t.size() && (t[b] == ':' || t[b] == '.' || t[b] == ' ' || t[b] == '\t' || t[b] == '\n')) ++b;
  return Notice{"failed", trim(t.substr(b))};
}

// Searches from the end, so an older marker that is already closed is passed over. The pointer
// leads into the array and holds only until the next push_back.
ojson* last_running_compact(ojson& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->value("kind", std::string()) == "compact" && it->value("state", std::string()) == "running") return &*it;
  return nullptr;
}

void apply_notice(ojson& entries, const Notice& n) {
  ojson* running = last_running_compact(entries);
  if (n.state == "running") {
    // begin has already opened a marker for "/compact", so the agent's own running notice must not
    // add a second one.
    if (!running) entries.push_back(ojson{{"kind", "compact"}, {"state", "running"}});
    return;
  }
  // An outcome can come with no running marker, and then gets an entry of its own.
  if (!running) {
    entries.push_back(ojson{{"kind", "compact"}, {"state", n.state}});
    running = &entries.back();
  }
  (*running)["state"] = n.state;
  if (!n.reason.empty()) (*running)["reason"] = n.reason;
}

}  // namespace

// Only a bare prompt that starts with a slash is a command: "/compact now" gives "/compact".
std::string command_of(const std::string& prompt, bool bare) {
  if (!bare || prompt.empty() || prompt[0] != '/') return {};
  std::size_t end = prompt.find_first_of(" \t\n");
  // Without a blank the position is npos, and substr then takes the whole prompt.
  return prompt.substr(0, end);
}

void TurnRecord::begin(const std::string& prompt, bool bare) {
  // Comes first, so that the command and the marker set below are those of the new turn.
  clear();
  command = command_of(prompt, bare);
  if (command == "/compact") entries.push_back(ojson{{"kind", "compact"}, {"state", "running"}});
}

void end_compaction(ojson& entries, const std::string* error) {
  // Closes a marker that no notice has closed. With an error, one is made if none is running, so
  // the failure shows; without an error, a marker still running fails with the fixed reason, and
  // one already closed is left as it is.
  ojson* running = last_running_compact(entries);
  if (!running && error) {
    entries.push_back(ojson{{"kind", "compact"}, {"state", "running"}});
    running = &entries.back();
  }
  if (!running) return;
  (*running)["state"] = "failed";
  (*running)["reason"] = error ? *error : std::string(kCompactUnrecognised);
}

// Takes the first known key with a text that is not blank, else the first such member in the
// object's own order, and keeps its first line: {"command": "ls\npwd"} gives "ls".
std::string tool_brief(const json& input) {
  if (!input.is_object()) return {};
  std::string text;
  for (auto key : kBriefKeys) {
    auto it = input.find(std::string(key));
    if (it != input.end() && it->is_string() && !blank(it->get<std::string>())) {
      text = it->get<std::string>();
      break;
    }
  }
  if (text.empty())
    for (const auto& [k, v] : input.items())
      if (v.is_string() && !blank(v.get<std::string>())) {
        text = v.get<std::string>();
        break;
      }
  if (auto lf = text.find('\n'); lf != std::string::npos) text.resize(lf);
  return take_chars(trim(text), 200);
}

std::string tool_input(const json& input) {
  // Null, plain values and {} give an empty text; an empty array still gives "[]".
  if (input.is_null() || !input.is_structured() || (input.is_object() && input.empty())) return {};
  // The replace handler matters: by default dump throws on bytes that are not UTF-8.
  return take_chars(input.dump(2, ' ', false, json::error_handler_t::replace), 4000);
}

// Joins message and details when they differ, so {"message": "Failed", "data": {"details": "no
// quota"}} gives "Failed — no quota". Either one alone is used as it is, and an error with neither
// is given as its JSON.
std::string error_line(const json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    auto message = error.find("message");
    std::string details;
    if (auto data = error.find("data"); data != error.end() && data->is_object())
      if (auto d = data->find("details"); d != data->end() && d->is_string()) details = d->get<std::string>();
    if (message != error.end() && message->is_string()) {
      std::string m = message->get<std::string>();
      return !details.empty() && details != m ? m + " — " + details : m;
    }
    if (!details.empty()) return details;
  }
  return error.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Needs one of the two codes as well as the words, which may stand in the error's message or in
// the text passed with it.
bool key_refused(const json& error, const std::string& text) {
  if (!error.is_object()) return false;
  constexpr std::string_view kWords = "Invalid API key";
  auto code = error.find("code");
  if (code == error.end() || !code->is_number_integer() || (*code != -32000 && *code != -32603)) return false;
  auto m = error.find("message");
  std::string message = m != error.end() && m->is_string() ? m->get<std::string>() : std::string();
  return message.find(kWords) != std::string::npos || text.find(kWords) != std::string::npos;
}

void TurnRecord::take(const json& u) {
  if (!u.is_object()) return;
  // The adapter's line is outside input: a kind that is not a text reads as none.
  auto su = u.find("sessionUpdate");
  std::string kind = su != u.end() && su->is_string() ? su->get<std::string>() : std::string();
  if (kind == "agent_message_chunk") {
    auto id = u.find("messageId");
    std::string message = id != u.end() && id->is_string() ? id->get<std::string>() : std::string();
    std::string text = chunk_text(u);
    // Tested before the command, so a notice moves the marker in whatever turn it comes and never
    // ends up in the answer's text.
    if (auto notice = compaction_notice(text)) return apply_notice(entries, *notice);
    if (command == "/compact") {
      // A compaction's text is its summary, on its marker.
      if (ojson* running = last_running_compact(entries))
        (*running)["summary"] = running->value("summary", std::string()) + text;
      return;
    }
    // Only two known and different ids split the text. Chunks with ids m1, none, m1 run on in one
    // entry; a following m2 starts another.
    bool apart = !message.empty() && !last_message.empty() && last_message != message;
    if (!message.empty()) last_message = message;
    std::size_t had = entries.size();
    append_text(entries, "agent", text, apart);
    // The command goes on an entry only when this chunk created it, not when the text joined an
    // earlier one.
    if (!command.empty() && entries.size() > had) entries.back()["command"] = command;
  } else if (kind == "agent_thought_chunk") {
    append_text(entries, "thought", chunk_text(u), false);
  } else if (kind == "tool_call") {
    // An empty title counts as missing; the call's kind comes next, then the fixed word.
    const json* t = truthy(u, "title");
    if (!t) t = truthy(u, "kind");
    std::string title = t ? as_text(*t) : "outil";
    const json* input = member(u, "rawInput");
    // Without an id there is no service to name, and the call becomes an ordinary tool entry. A
    // service entry keeps no call id, so later updates of that call change nothing.
    if (is_service_tool(title) && input && input->is_object() && member(*input, "id")) {
      ojson e = ojson::object();
      e["kind"] = "service";
      e["serviceId"] = as_text((*input)["id"]);
      entries.push_back(std::move(e));
      return;
    }
    ojson e = ojson::object();
    e["kind"] = "tool";
    const json* call = member(u, "toolCallId");
    e["id"] = call ? as_text(*call) : "";
    e["title"] = title;
    const json* status = member(u, "status");
    e["status"] = status ? as_text(*status) : "pending";
    e["brief"] = input ? tool_brief(*input) : "";
    e["input"] = input ? tool_input(*input) : "";
    // The agent and diffs keys are left out when empty, unlike brief and input.
    if (auto agent = sub_agent(input); !agent.empty()) e["agent"] = agent;
    if (auto diffs = diffs_of(member(u, "content")); !diffs.empty()) e["diffs"] = std::move(diffs);
    entries.push_back(std::move(e));
  } else if (kind == "tool_call_update") {
    const json* call = member(u, "toolCallId");
    std::string key = call ? as_text(*call) : "";
    const json* input = member(u, "rawInput");
    // An update never adds an entry; with an unknown id it has no effect.
    for (auto& e : entries) {
      if (e.value("kind", std::string()) != "tool" || e.value("id", std::string()) != key) continue;
      // Only what the update carries is replaced: one with just a status leaves the title, brief
      // and diffs of the call in place.
      if (const json* s = member(u, "status")) e["status"] = as_text(*s);
      if (const json* t = truthy(u, "title")) e["title"] = as_text(*t);
      if (input) {
        // An input that yields no brief or no text must not wipe what an earlier one gave.
        if (auto b = tool_brief(*input); !b.empty()) e["brief"] = b;
        if (auto i = tool_input(*input); !i.empty()) e["input"] = i;
      }
      if (auto agent = sub_agent(input); !agent.empty()) e["agent"] = agent;
      if (auto diffs = diffs_of(member(u, "content")); !diffs.empty()) e["diffs"] = std::move(diffs);
    }
  }
}

}  // namespace pm::acp
