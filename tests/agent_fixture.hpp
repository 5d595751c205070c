#pragma once
// A project with the scripted ACP agent installed as its adapter, a stand-in MCP link and short
// waits. The agent logs what it receives to a file the tests read back.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/acp.hpp"
#include "agent_logs.hpp"
#include "core/ports/mcp_link.hpp"
#include "harness.hpp"

#ifndef PM_TEST_PEERS
#error "PM_TEST_PEERS must name tests/peers"
#endif

namespace pm::test {

// Gives every session a fixed loopback address until the MCP server registers the real one.
struct FakeMcpLink : McpLink {
  Result<std::string> register_agent_session(const std::string& project_id, const std::string& conversation) override {
    std::string token = fnv1a_hex(project_id + "/" + conversation);
    token += std::string(32 - token.size(), '0');
    return "http://127.0.0.1:4599/mcp/" + token;
  }
};

inline fs::path adapter_script_under(const fs::path& base) {
  return base / "vendor" / "node_modules" / "@agentclientprotocol" / "claude-agent-acp" / "dist" / "index.js";
}

struct AgentFixture {
  ProjectHarness p;
  EnvOverride log_env, scenario_env, cli_env;

  // `peer`: a script under tests/peers/acp standing in for the adapter.
  explicit AgentFixture(const json& scenario = json::object(), const std::string& peer = "scripted-agent.cjs")
      : log_env("PM_AGENT_LOG", (p.h.env.dir.path / "agent.log").c_str()),
        scenario_env("PM_AGENT_SCENARIO", (p.h.env.dir.path / "scenario.json").c_str()),
        cli_env("CLAUDE_CODE_EXECUTABLE", (p.h.env.dir.path / "bin" / "claude").c_str()) {
    write_file(p.h.env.dir.path / "bin" / "claude", "#!/bin/sh\n");
    set_scenario(scenario);
    install_agent(*p.h.app->resource_folder(), peer);
    // The real MCP server's link is registered at set-up; a stand-in only where it is missing.
    if (!p.h.app->state<McpLink>()) p.h.app->manage<McpLink>(std::make_shared<FakeMcpLink>());
    auto s = state().settings();
    s.request_wait = std::chrono::milliseconds(3000);
    s.turn_wait = std::chrono::milliseconds(6000);
    s.dev_adapter_base.reset();
    state().set_settings(s);
  }

  static void install_agent(const fs::path& base, const std::string& peer = "scripted-agent.cjs") {
    std::string script = json(std::string(PM_TEST_PEERS) + "/acp/" + peer).dump();
    // The adapter's place holds CommonJS; an ES module peer is loaded through import().
    write_file(adapter_script_under(base), peer.ends_with(".mjs")
                                               ? "import(require('url').pathToFileURL(" + script + ").href);\n"
                                               : "require(" + script + ");\n");
  }

  void set_scenario(const json& scenario) { write_file(p.h.env.dir.path / "scenario.json", scenario.dump()); }
  acp::AcpState& state() { return *p.h.app->state<acp::AcpState>(); }
  Harness& h() { return p.h; }
  const std::string& id() const { return p.id; }
  fs::path log_path() const { return p.h.env.dir.path / "agent.log"; }

  // Every entry of the agent's log.
  std::vector<json> log() const {
    std::vector<json> out;
    std::istringstream in(read_file(log_path()));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // The raw lines the agent received, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& e : log())
      if (e.contains("in")) out.push_back(e["in"].get<std::string>());
    return out;
  }
  std::vector<json> received_json() const {
    std::vector<json> out;
    for (const auto& l : received()) out.push_back(json::parse(l));
    return out;
  }
  // The messages received with that method.
  std::vector<json> received(const std::string& method) const {
    std::vector<json> out;
    for (const auto& m : received_json())
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }
  // Waits until the predicate holds over the log (or the time runs out).
  bool wait_log(const std::function<bool(const std::vector<json>&)>& pred, int timeout_ms = 8000) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      if (pred(log())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred(log());
  }
  // The reply the client wrote to the agent's request `id`.
  std::optional<json> reply_to(std::int64_t id) const {
    for (const auto& m : received_json())
      if (!m.contains("method") && m.contains("id") && m["id"] == id) return m;
    return std::nullopt;
  }

  Result<ojson> start(const std::string& conversation = "main", const char* kind = "work") {
    json args = {{"projectId", id()}, {"conversation", conversation}};
    if (kind) args["kind"] = kind;
    return p.h.call("acp_start", args);
  }
  Result<ojson> prompt(const std::string& text, const std::string& conversation = "main", bool bare = true) {
    return p.h.call("acp_prompt",
                    {{"projectId", id()}, {"conversation", conversation}, {"text", text}, {"bare", bare}});
  }
  std::string sessions_json() const { return read_file(p.h.config_dir() / "sessions.json"); }
};

}  // namespace pm::test
