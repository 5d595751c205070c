// The page's command on the MCP server: the user's answer to an agent's question.
#include "core/commands.hpp"

#include "mcp/server.hpp"

namespace pm {

namespace {

Result<ojson> ask_answer_command(Args& a) {
  auto ask_id = TRY(a.u64("askId"));
  auto answer = TRY(a.str("answer"));
  auto picked = TRY(a.opt_u64("picked"));
  if (auto server = a.app()->state<McpServer>()) ask_answer(*server, ask_id, answer, picked);
  return ojson(nullptr);
}

}  // namespace

void register_mcp_commands(CommandTable& t) { t.sync("ask_answer", ask_answer_command); }

}  // namespace pm
