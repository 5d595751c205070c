// The MCP fork tool through the endpoint, answered by the program's own agent client.
#include <gtest/gtest.h>

#include "mcp_tools.hpp"

using namespace pm;
using namespace pm::test;

TEST_F(Tools, ForkReachesTheAgentClient) {
  set_tasks("fork");
  // The agent client answers: the calling conversation is not in the project's list.
  EXPECT_EQ(call("fork", {{"title", "t"}, {"brief", "b"}}).text, "unknown conversation: c1");
}
