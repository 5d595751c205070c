/*
 * Maps conversation keys to agent sessions in one JSON file. Changes go through change_root, which
 * hands the parsed root to a small callback between the store's read and write; lookups go through
 * read_root, which asks the store for the file at each call. Both use the same store and codec.
 * Without a configuration folder a change does nothing and a lookup sees an empty object.
 */
#include "agent/session_registry.hpp"

#include <functional>

#include "platform/json_store.hpp"

namespace pm {

namespace {

// The root as read; an absent or unreadable file starts from the empty object.
struct Root {
  json value = json::object();
};

// Allocated once and never deleted, so it stays usable while other static objects are destroyed at
// exit.
JsonStore& registry_store() {
  static JsonStore* store = new JsonStore(StoreWords{.target = "app_lib::acp"});
  return *store;
}

// Accepts any valid JSON, an array too; the check for an object is left to the code that uses the
// root.
Result<Root> decode_root(std::string_view text) {
  json v = TRY(parse_strict(text));
  return Root{std::move(v)};
}

Result<std::string> encode_root(const Root& root) { return to_compact(root.value); }

const Codec<Root>& codec() {
  static const Codec<Root> c{decode_root, encode_root};
  return c;
}

// A change is dropped, silently, when the file cannot be set aside or written.
void change_root(const App& app, const std::function<void(json&)>& apply) {
  auto file = sessions_path(app);
  if (!file) return;
  auto r = registry_store().change<Root>(*file, codec(), [&](Root& root) -> Result<void> {
    // Setting a text key on an array or a number would throw, so the callback only sees an object.
    if (root.value.is_object()) apply(root.value);
    return {};
  });
  (void)r;
}

json read_root(const App& app) {
  auto file = sessions_path(app);
  if (!file) return json::object();
  auto loaded = registry_store().read<Root>(*file, codec().decode);
  return loaded.state == Loaded<Root>::Read ? loaded.value.value : json::object();
}

}  // namespace

std::optional<fs::path> sessions_path(const App& app) {
  auto folder = app.app_config_folder();
  if (!folder) return std::nullopt;
  return *folder / "sessions.json";
}

// Both "s1" and {"id": "s1"} give s1; an object without a text id gives nothing.
std::optional<std::string> read_session_entry(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    auto it = value.find("id");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<SessionEntry> load_session_entry(const App& app, const std::string& key) {
  json root = read_root(app);
  if (!root.is_object()) return std::nullopt;
  auto it = root.find(key);
  if (it == root.end()) return std::nullopt;
  auto id = read_session_entry(*it);
  if (!id) return std::nullopt;
  // Only a boolean true in an object marks a fork; a bare id, or the text "true", does not.
  bool fork = false;
  if (it->is_object()) {
    auto f = it->find("fork");
    fork = f != it->end() && f->is_boolean() && f->get<bool>();
  }
  return SessionEntry{*id, fork};
}

void update_sessions_file(const App& app, const std::string& key, const json& entry) {
  change_root(app, [&](json& root) { root[key] = entry; });
}

void save_session_entry(const App& app, const std::string& key, const std::string& id, const std::string& kind) {
  // Replaces the whole entry, so a fork flag set earlier is gone and the next load gives fork
  // false.
  update_sessions_file(app, key, json{{"id", id}, {"kind", kind}});
}

void remove_session_entry(const App& app, const std::string& key) {
  change_root(app, [&](json& root) { root.erase(key); });
}

SessionKindMap session_kinds(const App& app) {
  SessionKindMap out;
  json root = read_root(app);
  if (!root.is_object()) return out;
  for (const auto& [key, value] : root.items()) {  // ascending byte order of the keys
    auto id = read_session_entry(value);
    if (!id) continue;
    // Stands for bare ids and for objects without a text kind.
    std::string kind = "conversation";
    if (value.is_object()) {
      auto k = value.find("kind");
      if (k != value.end() && k->is_string()) kind = k->get<std::string>();
    }
    // The map runs from session id to kind. When "p/a" and "p/b" both name s1, the kind of "p/b"
    // stays, being read last.
    out[*id] = kind;
  }
  return out;
}

}  // namespace pm
