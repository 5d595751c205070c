#pragma once
// The agent's own session logs of a project: where they are (one folder per working directory
// under <home>/.claude/projects, named by its dashed path), the session list, the tail of one
// session and its deletion.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace pm {

namespace fs = std::filesystem;

struct SessionSummary {
  std::string id;
  std::string started;  // last-write time in ms since 1970, as text; empty when unknown
  std::string title;
  std::string preview;
  std::uint64_t size = 0;
  std::string origin;  // "sdk", "cli" or empty
  std::string kind;
};

ojson session_summary_json(const SessionSummary& s);

// HOME, read at each call; an empty value counts as unset.
std::optional<fs::path> home_dir();
// The project root as text (invalid UTF-8 replaced), every character but an ASCII letter or
// digit turned into one "-".
std::string agent_project_key(const fs::path& root);
// The children of <home>/.claude/projects named by the project's key, or by the key and "-".
std::vector<fs::path> agent_project_folders(const fs::path& root);
// Every "*.jsonl" entry of those folders, in listing order.
std::vector<fs::path> agent_session_logs(const fs::path& root);
std::optional<SessionSummary> read_session_summary(const fs::path& log);
// Newest first; `kind` left empty.
std::vector<SessionSummary> list_agent_sessions(const fs::path& root);

// A session id the commands accept: ASCII letters, digits and "-", not empty.
bool valid_session_id(std::string_view id);
std::optional<fs::path> find_session_log(const fs::path& root, const std::string& session_id);
// The display items of the last `window` bytes of a log, at most `limit`, oldest first.
std::vector<ojson> read_session_tail(const fs::path& log, std::uint64_t window, std::uint64_t limit);

}  // namespace pm
