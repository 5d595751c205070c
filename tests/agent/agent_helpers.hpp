#pragma once
// What the agent client's tests read back: the MCP address a conversation is given, the pids
// the scripted agent logged, and the wait for a process to end.

#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "agent_fixture.hpp"
#include "platform/process.hpp"

namespace pm::test {

inline std::string mcp_url(AgentFixture& f, const std::string& conversation) {
  return *f.h().app->state<McpLink>()->register_agent_session(f.id(), conversation);
}

inline std::vector<pid_t> pids_logged(const AgentFixture& f, const char* key) {
  std::vector<pid_t> out;
  for (const auto& e : f.log()) {
    if (key == std::string("start") && e.contains("start")) out.push_back(e["start"]["pid"].get<pid_t>());
    if (key == std::string("grandchild") && e.contains("grandchild")) out.push_back(e["grandchild"].get<pid_t>());
  }
  return out;
}

inline bool gone_soon(pid_t pid, int ms = 4000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (!proc::process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !proc::process_alive(pid);
}

}  // namespace pm::test
