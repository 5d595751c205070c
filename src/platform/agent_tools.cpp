/*
 * Finds an outside program by trying places in a fixed order and giving the first path that is a
 * file, or nullopt. find_agent_cli and find_node both rely on find_tool, which asks search_path
 * first and then tries the fixed folders.
 */
#include "platform/agent_tools.hpp"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace pm {
namespace {

// A candidate counts only as an existing file that is not a folder, links followed.
bool is_file(const fs::path& p) {
  // With an error code, a path that cannot be examined counts as no file instead of throwing.
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

std::optional<fs::path> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return fs::path(h);
}

std::optional<fs::path> find_tool(const std::string& name) {
  if (auto p = search_path(name)) return p;
  std::vector<fs::path> fixed;
  if (auto h = home()) fixed.push_back(*h / ".local" / "bin" / name);
  fixed.push_back(fs::path("/usr/local/bin") / name);
  fixed.push_back(fs::path("/usr/bin") / name);
  for (const auto& p : fixed)
    if (is_file(p)) return p;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    // With no colon left, npos takes the whole rest as the last entry: "a::b" is tried as a, the
    // current folder and b.
    std::string_view entry = rest.substr(0, colon);
    // An empty entry means the current folder, as the shell reads PATH.
    fs::path candidate = (entry.empty() ? fs::path(".") : fs::path(std::string(entry))) / name;
    if (is_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> find_agent_cli() {
  // A variable that names no file is passed over and the search goes on.
  if (const char* v = std::getenv("CLAUDE_CODE_EXECUTABLE"); v && *v && is_file(v)) return fs::path(v);
  return find_tool("claude");
}

std::optional<fs::path> find_node() { return find_tool("node"); }

}  // namespace pm
