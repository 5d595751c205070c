#pragma once
// Tool bodies shared between the method layer's files, and the reading of tool arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mcp/server.hpp"

namespace pm {

namespace mcp_args {
// A JSON string, else "paramètre `<key>` manquant".
Result<std::string> required_text(const json& args, const char* key);
std::optional<std::string> text(const json& args, const char* key);
std::optional<bool> flag(const json& args, const char* key);
// A non-negative JSON integer; anything else reads as absent.
std::optional<std::uint64_t> count(const json& args, const char* key);
// The strings of an array argument, in order; other elements are skipped.
std::vector<std::string> string_list(const json& args, const char* key);
}  // namespace mcp_args

// The text the parallel conversation reads before its brief.
extern const char* const kForkPreamble;

Result<std::string> tool_fork(const AppHandle& app, const McpSession& session, const json& args);
Result<std::string> tool_task(const AppHandle& app, const McpSession& session, const std::string& name,
                              const json& args);

}  // namespace pm
