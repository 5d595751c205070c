#pragma once
// What the agent client asks of the MCP server, which sits above it. The server registers an
// implementation as the shared state of this type when it starts:
//   app->manage<McpLink>(std::make_shared<Impl>());
// Callers below the server reach it with app->state<McpLink>().

#include <string>

#include "core/result.hpp"

namespace pm {

inline constexpr const char* kNoMcpLink = "MCP server unavailable: it is not set up";

class McpLink {
 public:
  virtual ~McpLink() = default;
  // The session's MCP address, "http://127.0.0.1:<port>/mcp/<token>". One pair of project and
  // conversation always gets the same address for the life of the process; a registered server
  // never fails (the error is for a link that cannot serve).
  virtual Result<std::string> register_agent_session(const std::string& project_id,
                                                     const std::string& conversation_id) = 0;
  // Where previewed pages post their remarks: "http://127.0.0.1:<port>/annotate/<pass>".
  virtual Result<std::string> annotation_endpoint() const { return Err(kNoMcpLink); }
};

}  // namespace pm
