#pragma once
// `sessions.json` in the configuration folder: which agent session each conversation uses,
// keyed "<projectId>/<conversation>". Compact JSON, keys in ascending byte order. Entries are a
// bare id (older form), {id, kind}, or a fork {fork: true, id, kind: "conversation"}. No
// operation fails towards its caller; changes are serialised from read to write.

#include <filesystem>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/ports/session_kinds.hpp"

namespace pm {

struct SessionEntry {
  std::string id;
  bool fork = false;
};

std::optional<fs::path> sessions_path(const App& app);
// The session id of one entry value: a string, or an object's string `id`.
std::optional<std::string> read_session_entry(const json& value);
std::optional<SessionEntry> load_session_entry(const App& app, const std::string& key);
// Sets the key's entry; a file holding JSON that is not an object is written back unchanged.
void update_sessions_file(const App& app, const std::string& key, const json& entry);
void save_session_entry(const App& app, const std::string& key, const std::string& id, const std::string& kind);
// Removes the key's entry; the file is written even when it held none ("{}" from nothing).
void remove_session_entry(const App& app, const std::string& key);
SessionKindMap session_kinds(const App& app);

}  // namespace pm
