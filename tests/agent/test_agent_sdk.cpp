// The agent client's main paths against a real agent on the official ACP SDK, side by side with
// the scripted agent: the same events and files from both, and nothing we send refused by the
// SDK's schema checks.

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "core/ports/oneshot.hpp"

using namespace pm;
using namespace pm::test;

namespace {

bool sdk_installed() {
  return fs::exists(fs::path(PM_TEST_PEERS) / "acp" / "node_modules" / "@agentclientprotocol" / "sdk");
}

json usage_scenario() {
  return {{"usage", {{"model", "claude-haiku-4-5"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}}};
}

// What the page and the disk saw of one run through the main paths.
struct Seen {
  std::vector<std::string> events;  // "<name> <payload>", turn events and agent messages
  std::vector<json> replies;        // the client's answers to the agent's requests
  std::map<std::string, std::string> values;
  bool operator==(const Seen&) const = default;
};

// Turn ids differ from run to run: the id of a start and of an end are left out here.
std::string payload_without_project(const Event& e) {
  ojson p = e.payload;
  p.erase("projectId");
  if (p.contains("turn") && p["turn"].is_string()) p.erase("turn");
  if (p.contains("turn") && p["turn"].is_object()) p["turn"].erase("id");
  return e.name + " " + p.dump();
}

void record_events(AgentFixture& f, Seen& seen) {
  // The turn starts are counted, not placed: the other events are what the adapter says.
  for (const auto& e : f.h().shell.events())
    if (e.name == "acp://turn-start")
      seen.values["turn starts"] += "|" + payload_without_project(e);
    else if (e.name.rfind("acp://", 0) == 0)
      seen.events.push_back(payload_without_project(e));
  f.h().shell.clear_events();
}

Seen run_main_paths(AgentFixture& f) {
  Seen seen;
  json key = {{"projectId", f.id()}, {"conversation", "main"}};
  auto arg = [&](json extra) {
    extra.update(key);
    return extra;
  };
  write_file(f.p.root / "sub" / "r.txt", "lu ✓");

  // Start: initialize, then a new session.
  auto started = f.start();
  EXPECT_TRUE(started.ok()) << started.error();
  if (!started.ok()) return seen;
  seen.values["resumed"] = (*started)["resumed"].dump();
  std::string sid = (*started)["session"]["sessionId"];
  seen.values["session"] = sid;
  seen.values["sessions.json"] = json::parse(f.sessions_json())[f.id() + "/main"].dump();

  // A streamed turn with file requests and a permission the page answers.
  auto call = [&](const std::string& method, json params) {
    params["sessionId"] = sid;
    return "@call " + method + " " + params.dump() + "\n";
  };
  json options = json::array({{{"kind", "allow_always"}, {"name", "A"}, {"optionId", "a"}},
                              {{"kind", "allow_once"}, {"name", "B"}, {"optionId", "b"}},
                              {{"kind", "reject_once"}, {"name", "R"}, {"optionId", "r"}}});
  std::string text = "@chunk Bon\n@thought hmm\n@tool Lire\n" + call("fs/read_text_file", {{"path", "sub/r.txt"}}) +
                     call("fs/write_text_file", {{"path", "a/b/c.txt"}, {"content", "écrit"}}) +
                     call("fs/read_text_file", {{"path", "../x"}}) +
                     call("session/request_permission",
                          {{"toolCall", {{"toolCallId", "t1"}, {"title", "rm -rf build"}}}, {"options", options}}) +
                     "@chunk jour";
  f.h().shell.clear_events();
  EXPECT_TRUE(f.prompt(text).ok());
  EXPECT_TRUE(f.h().shell.wait_for_event("acp://permission"));
  auto asked = f.h().shell.events_named("acp://permission");
  if (!asked.empty()) {
    auto answered =
        f.h().call("acp_respond_permission", arg({{"requestId", asked[0].payload["requestId"]}, {"optionId", "b"}}));
    EXPECT_TRUE(answered.ok()) << answered.error();
  }
  EXPECT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  record_events(f, seen);
  seen.values["a/b/c.txt"] = read_file(f.p.root / "a" / "b" / "c.txt");
  for (const auto& e : f.log())
    if (e.contains("reply")) {
      json r = e["reply"];
      r.erase("id");
      r.erase("jsonrpc");
      if (r.contains("error")) r["error"] = {{"code", r["error"]["code"]}, {"message", r["error"]["message"]}};
      // The SDK hands an agent the empty object for a null result.
      if (r.contains("result") && r["result"] == json::object()) r["result"] = nullptr;
      seen.replies.push_back(r);
    }

  // Session controls.
  auto config = f.h().call("acp_set_config", arg({{"configId", "model"}, {"value", "opus"}}));
  EXPECT_TRUE(config.ok()) << config.error();
  if (config.ok()) seen.values["config"] = (*config)["configOptions"][0]["currentValue"].dump();
  auto steer = f.h().call("acp_steer", arg({{"text", "plus vite"}}));
  EXPECT_TRUE(steer.ok()) << steer.error();
  if (steer.ok()) seen.values["steer"] = steer->dump();

  // Cancel: the turn ends with the agent's "cancelled".
  EXPECT_TRUE(f.prompt("@chunk presque\n@await-cancel").ok());
  EXPECT_TRUE(f.h().shell.wait_for_event("acp://notification"));
  EXPECT_TRUE(f.h().call("acp_cancel", key).ok());
  EXPECT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  record_events(f, seen);

  // Resume in a new adapter.
  EXPECT_TRUE(f.h().call("acp_stop", key).ok());
  EXPECT_TRUE(f.h().shell.wait_for_event("acp://closed"));
  record_events(f, seen);
  auto resumed = f.start();
  EXPECT_TRUE(resumed.ok()) << resumed.error();
  if (resumed.ok()) seen.values["resumed again"] = (*resumed)["resumed"].dump();
  auto loads = f.received("session/load");
  if (!loads.empty()) seen.values["load"] = loads.back()["params"]["sessionId"];

  // A one-shot query with a model: its usage lands in the project, the agent's log goes.
  OneShotRequest req{f.p.root.string(), "title", "@chunk Un titre", "haiku", std::chrono::seconds(20)};
  auto answer = f.h().app->state<OneShotQuery>()->run(f.h().app, req);
  seen.values["oneshot"] = answer.ok() ? *answer : "ERR: " + answer.error();
  std::string usage = read_file(f.p.root / ".pellow-marsk" / "usage.jsonl");
  seen.values["usage lines"] = std::to_string(std::count(usage.begin(), usage.end(), '\n'));
  if (!usage.empty()) seen.values["usage label"] = json::parse(usage.substr(0, usage.find('\n')))["label"];
  seen.values["logs left"] = std::to_string(
      std::distance(fs::directory_iterator(f.h().env.home / ".claude" / "projects" / agent_project_key(f.p.root)),
                    fs::directory_iterator{}));
  return seen;
}

}  // namespace

TEST(AgentSdkPeer, MainPathsMatchTheScriptedAgentAndNothingIsRefused) {
  if (!sdk_installed()) GTEST_SKIP() << "scripts/install.sh has not installed tests/peers/acp";
  AgentFixture scripted(usage_scenario());
  Seen expected = run_main_paths(scripted);
  AgentFixture sdk(usage_scenario(), "sdk-agent.mjs");
  Seen got = run_main_paths(sdk);

  ASSERT_TRUE(sdk.log()[0].value("sdk", false)) << "the SDK peer did not start";
  // The SDK checks every request and reply we send against the protocol's schemas.
  for (const auto& e : sdk.log()) EXPECT_FALSE(e.contains("refused")) << e.dump();

  EXPECT_EQ(got.values, expected.values);
  EXPECT_EQ(got.events, expected.events);
  EXPECT_EQ(got.replies, expected.replies);

  // And what they agree on is right.
  EXPECT_EQ(expected.values["resumed"], "false");
  EXPECT_EQ(expected.values["resumed again"], "true");
  EXPECT_EQ(expected.values["load"], "S-new-1");
  EXPECT_EQ(expected.values["a/b/c.txt"], "écrit");
  EXPECT_EQ(expected.values["config"], "\"opus\"");
  EXPECT_EQ(expected.values["steer"], R"({"outcome":"injected"})");
  EXPECT_EQ(expected.values["oneshot"], "Un titre");
  EXPECT_EQ(expected.values["usage lines"], "1");
  EXPECT_EQ(expected.values["usage label"], "title");
  EXPECT_EQ(expected.values["logs left"], "0");
  ASSERT_EQ(expected.replies.size(), 4u);
  EXPECT_EQ(expected.replies[0].dump(), R"({"result":{"content":"lu ✓"}})");
  EXPECT_EQ(expected.replies[1].dump(), R"({"result":null})");
  EXPECT_EQ(expected.replies[2]["error"]["code"], -32000);
  EXPECT_EQ(expected.replies[3].dump(), R"({"result":{"outcome":{"optionId":"b","outcome":"selected"}}})");
  auto has = [&](const std::string& prefix) {
    return std::count_if(expected.events.begin(), expected.events.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(has("acp://turn-end "), 2);
  EXPECT_EQ(expected.values["turn starts"],
            R"(|acp://turn-start {"conversation":"main"}|acp://turn-start {"conversation":"main"})");
  EXPECT_EQ(has("acp://notification "), 5);  // chunk, thought, tool, chunk; then the cancelled turn's chunk
  EXPECT_EQ(has("acp://closed "), 1);
  EXPECT_NE(
      std::find(
          expected.events.begin(), expected.events.end(),
          R"(acp://turn-end {"conversation":"main","turn":{"ok":true,"result":{"stopReason":"end_turn"},"text":"Bonjour"}})"),
      expected.events.end());
  EXPECT_NE(
      std::find(
          expected.events.begin(), expected.events.end(),
          R"(acp://turn-end {"conversation":"main","turn":{"ok":true,"result":{"stopReason":"cancelled"},"text":"presque"}})"),
      expected.events.end());
}
