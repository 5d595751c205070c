/*
 * Keeps the conversations of a project as one ordered JSON array in a file and serves the commands
 * that read and edit it. An edit goes from a command through change_list, which reads and decodes
 * the file, runs a callback on the list, and writes the result back unless the callback answers
 * false; the command then replies with the whole list. Plain reads go through load_conversations
 * instead. Array order matters: conversations sharing a pane key form a group whose order is their
 * relative order in the array, and they need not be adjacent.
 */
#include "agent/conversations.hpp"

#include <atomic>
#include <functional>
#include <optional>

#include "agent/command_bodies.hpp"
#include "core/app.hpp"
#include "core/commands.hpp"
#include "core/text.hpp"
#include "platform/json_store.hpp"
#include "projects/project_paths.hpp"

namespace pm {

using List = std::vector<Conversation>;

ojson conversation_json(const Conversation& c) {
  ojson o = ojson::object();
  o["id"] = c.id;
  o["title"] = c.title;
  o["pane"] = c.pane;
  o["pending"] = c.pending;
  o["color"] = c.color;
  o["kind"] = c.kind;
  o["doc"] = c.doc;
  o["parent"] = c.parent;
  return o;
}

namespace {

ojson list_json(const List& list) {
  ojson a = ojson::array();
  for (const auto& c : list) a.push_back(conversation_json(c));
  return a;
}

constexpr MemberWords kConversationWords{.not_text = "invalid type for `{key}`, expected a string"};

// A conversation with no pane stands in a pane of its own, keyed by its id. The result refers into
// `c`, so it must be used or copied before `c` is moved, changed or erased.
const std::string& pane_key(const Conversation& c) { return c.pane.empty() ? c.id : c.pane; }

// Position of the first conversation with that id.
std::optional<std::size_t> find_index(const List& list, const std::string& id) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].id == id) return i;
  return std::nullopt;
}

// Positions come out ascending, so entry k is the k-th conversation of the pane and back() is its
// last. Inserting into or erasing from the list makes them stale.
std::vector<std::size_t> members_of(const List& list, const std::string& key) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (pane_key(list[i]) == key) out.push_back(i);
  return out;
}

// One instance serves both reads and changes. It is allocated once and never deleted, so it stays
// usable even while other statics are destroyed at exit.
JsonStore& conversation_store() {
  static JsonStore* store = new JsonStore(StoreWords{.target = "app_lib::projects"}, /*makes_folder=*/true);
  return *store;
}

const Codec<List>& codec() {
  static const Codec<List> c{decode_conversations, encode_conversations};
  return c;
}

// Marks an operation that leaves the list as it was: nothing is written.
constexpr const char* kUnchanged = "\x01unchanged";

// Read, change and write under the project's lock. `apply` answers false to leave the file
// untouched; the answer is then the list as read.
Result<List> change_list(Store& store, const std::string& project_id, const std::function<bool(List&)>& apply) {
  fs::path file = TRY(conversations_path(store, project_id));
  std::optional<List> unchanged;
  auto r = conversation_store().change<List>(file, codec(), [&](List& list) -> Result<void> {
    if (!apply(list)) {
      // The copy is taken after `apply` has run, so a callback that answers false must not have
      // altered the list first.
      unchanged = list;
      // Returning an error is what stops the write. The marker does not reach the caller, because
      // `unchanged` is set and is returned in place of `r`.
      return Err(kUnchanged);
    }
    return {};
  });
  if (unchanged) return std::move(*unchanged);
  return r;
}

std::atomic<std::uint64_t> g_fork_counter{0};

// Lower case without leading zeros: 26 gives 'a' from the low four bits, then '1' in front, so
// "1a". The loop body runs before the test so that 0 yields "0" and not an empty string.
std::string hex(std::uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  } while (v);
  return s;
}

}  // namespace

// One malformed element fails the whole decode; no partial list is returned.
Result<List> decode_conversations(std::string_view text) {
  json root = TRY(parse_strict(text));
  if (!root.is_array()) return Err("expected an array");
  List out;
  for (const auto& el : root) {
    if (!el.is_object()) return Err("expected an object");
    Conversation c;
    c.id = TRY(string_member(el, "id", true, kConversationWords));
    c.title = TRY(string_member(el, "title", true, kConversationWords));
    c.pane = TRY(string_member(el, "pane", false, kConversationWords));
    if (auto it = el.find("pending"); it != el.end()) {
      // A missing `pending` keeps the struct's default, but an explicit null is refused because it
      // is not a boolean.
      if (!it->is_boolean()) return Err("invalid type for `pending`, expected a boolean");
      c.pending = it->get<bool>();
    }
    c.color = TRY(string_member(el, "color", false, kConversationWords));
    c.kind = TRY(string_member(el, "kind", false, kConversationWords));
    c.doc = TRY(string_member(el, "doc", false, kConversationWords));
    c.parent = TRY(string_member(el, "parent", false, kConversationWords));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::string> encode_conversations(const List& list) {
  if (list.empty()) return std::string("[]");
  return to_pretty(list_json(list));
}

Result<fs::path> conversations_path(Store& store, const std::string& project_id) {
  return project_data_file(store, project_id, "conversations.json");
}

// A path that cannot be resolved and a file that could not be read both give an empty list, so
// callers cannot tell these from a project without conversations.
List load_conversations(Store& store, const std::string& project_id) {
  auto file = conversations_path(store, project_id);
  if (!file.ok()) return {};
  auto loaded = conversation_store().read_keeping<List>(*file, codec().decode);
  return loaded.state == Loaded<List>::Read ? std::move(loaded.value) : List{};
}

Result<Conversation> create_fork_conversation(Store& store, const std::string& project_id, const std::string& source_id,
                                              const std::string& title) {
  Conversation child;
  bool found = false;
  auto r = change_list(store, project_id, [&](List& list) {
    auto p = find_index(list, source_id);
    if (!p) return false;
    // change_list also succeeds when the callback answers false, so this flag is what tells an
    // unknown source from a completed fork.
    found = true;
    const Conversation& source = list[*p];
    // The counter is shared by the whole process, so forks made in the same millisecond get
    // different ids. With a time of 255 and a counter of 16 the id is "f" + "ff" + "10", that is
    // "fff10".
    child.id = "f" + hex(static_cast<std::uint64_t>(now_ms())) + hex(g_fork_counter.fetch_add(1));
    child.title = trim(title);
    // The child joins the source's pane. Both fields are copied before the insert below, which may
    // reallocate the list and invalidate `source`.
    child.pane = pane_key(source);
    child.parent = source.id;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(*p + 1), child);
    return true;
  });
  // Checked before `found`, since a failed read also leaves `found` false and would otherwise be
  // reported as an unknown conversation.
  if (!r.ok()) return r.release_error();
  if (!found) return Err("unknown conversation: " + source_id);
  return child;
}

// Returns the id of the conversation's parent, not the conversation itself. The string is empty
// both for an unknown id and for a conversation without a parent.
std::string find_conversation(Store& store, const std::string& project_id, const std::string& conversation_id) {
  List list = load_conversations(store, project_id);
  auto p = find_index(list, conversation_id);
  return p ? list[*p].parent : std::string();
}

namespace {

Result<ojson> answer(Result<List> r) {
  if (!r.ok()) return r.release_error();
  return list_json(*r);
}

// The list operations that answer an empty array for a project the store does not hold.
Result<ojson> answer_or_empty(Store& store, const std::string& project_id, const std::function<bool(List&)>& apply) {
  if (!find_project(store, project_id)) return ojson::array();
  return answer(change_list(store, project_id, apply));
}

// `to` counts only within the pane. With A, X, B, C where X is in another pane, moving A to 1
// finds members 0, 2, 3 and target 2; after the erase A goes in at 2, giving X, B, A, C.
bool move_within_pane(List& list, const std::string& id, std::uint64_t to) {
  auto p = find_index(list, id);
  if (!p) return false;
  auto members = members_of(list, pane_key(list[*p]));
  // The pane holds at least the conversation itself, so size() - 1 cannot wrap. A `to` past the
  // end means the last place.
  std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(to, members.size() - 1));
  if (members[k] == *p) return false;
  std::size_t target = members[k];
  Conversation moving = std::move(list[*p]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(*p));
  target = std::min(target, list.size());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(target), std::move(moving));
  return true;
}

// An empty `beside` gives the conversation a pane keyed by its own id; otherwise it joins the pane
// of `beside`. An unknown id on either side leaves the list unchanged.
bool regroup(List& list, const std::string& id, const std::string& beside, std::uint64_t to) {
  auto p = find_index(list, id);
  if (!p) return false;
  std::string target;
  if (!beside.empty()) {
    auto b = find_index(list, beside);
    if (!b) return false;
    target = pane_key(list[*b]);
  } else {
    target = id;
  }
  Conversation moving = std::move(list[*p]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(*p));
  moving.pane = target;
  // Members are gathered after the erase, so `to` counts the others only. With A and B in one
  // pane, adding C at 1 gives A, C, B; at 5 it lands just after B. A pane with no other members
  // puts it at the end of the list.
  auto members = members_of(list, target);
  std::size_t at;
  if (to < members.size())
    at = members[static_cast<std::size_t>(to)];
  else if (!members.empty())
    at = members.back() + 1;
  else
    at = list.size();
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(moving));
  return true;
}

}  // namespace

Result<ojson> conversations_list_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto pid = TRY(a.str("projectId"));
  return list_json(load_conversations(*store, pid));
}

Result<ojson> conversation_create_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto pid = TRY(a.str("projectId"));
  auto id = TRY(a.str("id"));
  auto title = TRY(a.str("title"));
  auto after = TRY(a.opt_str("after"));
  auto pane = TRY(a.opt_str("pane"));
  auto pending = TRY(a.opt_bool("pending"));
  return answer(change_list(*store, pid, [&](List& list) {
    // A repeated create with an id already in the list changes nothing and answers the current
    // list.
    if (find_index(list, id)) return false;
    Conversation c;
    c.id = id;
    c.title = trim(title);
    c.pane = pane ? *pane : id;
    c.pending = pending.value_or(false);
    // With `after` absent or naming an unknown conversation, the new one is appended at the end.
    std::optional<std::size_t> anchor = after ? find_index(list, *after) : std::nullopt;
    if (anchor)
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(*anchor + 1), std::move(c));
    else
      list.push_back(std::move(c));
    return true;
  }));
}

Result<ojson> conversation_move_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto pid = TRY(a.str("projectId"));
  auto id = TRY(a.str("id"));
  auto to = TRY(a.u64("to"));
  return answer_or_empty(*store, pid, [&](List& list) { return move_within_pane(list, id, to); });
}

Result<ojson> conversation_regroup_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto pid = TRY(a.str("projectId"));
  auto id = TRY(a.str("id"));
  auto beside = TRY(a.str("beside"));
  auto to = TRY(a.u64("to"));
  return answer_or_empty(*store, pid, [&](List& list) { return regroup(list, id, beside, to); });
}

Result<ojson> conversation_ready_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto pid = TRY(a.str("projectId"));
  auto id = TRY(a.str("id"));
  auto kind = TRY(a.opt_str("kind"));
  auto doc = TRY(a.opt_str("doc"));
  return answer(change_list(*store, pid, [&](List& list) {
    if (auto p = find_index(list, id)) {
      list[*p].pending = false;
      // An omitted `kind` or `doc` keeps the stored value, while an empty string overwrites it.
      if (kind) list[*p].kind = *kind;
      if (doc) list[*p].doc = *doc;
    }
    // Answering true even for an unknown id means the list is still written back and returned,
    // with no error. Colour, rename and delete do the same.
    return true;
  }));
}

Result<ojson> conversation_color_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto pid = TRY(a.str("projectId"));
  auto id = TRY(a.str("id"));
  auto color = TRY(a.str("color"));
  return answer(change_list(*store, pid, [&](List& list) {
    if (auto p = find_index(list, id)) list[*p].color = trim(color);
    return true;
  }));
}

Result<ojson> conversation_rename_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto pid = TRY(a.str("projectId"));
  auto id = TRY(a.str("id"));
  auto title = TRY(a.str("title"));
  return answer(change_list(*store, pid, [&](List& list) {
    if (auto p = find_index(list, id)) list[*p].title = trim(title);
    return true;
  }));
}

Result<ojson> conversation_delete_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto pid = TRY(a.str("projectId"));
  auto id = TRY(a.str("id"));
  return answer(change_list(*store, pid, [&](List& list) {
    // Only the matching entries go. Forks keep the deleted id as `parent`, and conversations whose
    // `pane` equals it stay grouped, since the pane is just a key.
    std::erase_if(list, [&](const Conversation& c) { return c.id == id; });
    return true;
  }));
}

}  // namespace pm
