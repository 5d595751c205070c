#pragma once
// The tools the MCP server offers every agent session, and the listing a project's "tasks"
// setting filters.

#include <string_view>

#include "core/json.hpp"

namespace pm {

// Every descriptor, in catalogue order (keys sorted on the wire, as `json` keeps them).
json mcp_tool_descriptors();
// The "tools/list" result: task tools only with "on" or "fork", `fork` only with "fork".
json mcp_tool_listing(std::string_view tasks_setting);

}  // namespace pm
