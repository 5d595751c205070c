#pragma once
// The MCP tools' fixture: a harness with one project and an agent session registered on the
// program's MCP server, whose tools are called through the endpoint as the agent would.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "mcp_util.hpp"
#include "proc_util.hpp"

namespace pm::test {

struct ToolReply {
  bool ok = false;
  std::string text;  // the tool's text, or the error message
  std::string raw;
};

struct Tools : ::testing::Test {
  Harness h;
  TestProject p{h};
  std::shared_ptr<McpServer> server = h.app->state<McpServer>();
  std::uint16_t port = server->port;
  std::string url = register_agent_session(*server, p.id, "c1");
  std::string path = url_path(url);

  ToolReply call(const std::string& name, const json& args = json::object(), int id = 1) {
    json req = {
        {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}};
    RawConn c(port);
    c.send(http_request("POST", path, port, req.dump()));
    auto r = c.read_reply(120000);
    ToolReply out;
    out.raw = r.body;
    auto v = json::parse(r.body, nullptr, false);
    if (v.is_discarded()) return out;
    if (v.contains("result")) {
      out.ok = true;
      out.text = v["result"]["content"][0]["text"];
    } else if (v.contains("error")) {
      out.text = v["error"]["message"];
    }
    return out;
  }
  void declare(const json& services) {
    ASSERT_EQ(h.text("services_write", {{"projectId", p.id}, {"services", services}}), "null");
  }
  void set_tasks(const std::string& value) {
    ASSERT_EQ(h.text("settings_write", {{"projectId", p.id}, {"key", "tasks"}, {"value", value}}), "null");
  }
};

}  // namespace pm::test
