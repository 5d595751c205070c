#pragma once
// Where the agent's outside programs live: the agent command-line program and Node.js. Nothing
// is cached: every lookup searches again, so a tool installed while the program runs is found.

#include <filesystem>
#include <optional>
#include <string>

namespace pm {

namespace fs = std::filesystem;

// Download locations named in the install hints.
inline constexpr const char* kAgentDownloadUrl = "https://claude.com/product/claude-code";
inline constexpr const char* kNodeSiteUrl = "https://nodejs.org";
inline constexpr const char* kNodeSiteHost = "nodejs.org";

// The first folder of PATH (split on ':') that holds a file of that name, joined with it.
std::optional<fs::path> search_path(const std::string& name);
// CLAUDE_CODE_EXECUTABLE when it names a file, then `claude` in PATH, ~/.local/bin,
// /usr/local/bin and /usr/bin.
std::optional<fs::path> find_agent_cli();
// `node` in PATH, ~/.local/bin, /usr/local/bin and /usr/bin.
std::optional<fs::path> find_node();

}  // namespace pm
