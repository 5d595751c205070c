// The agent client's starts against the scripted ACP agent: the first start and its session,
// how later starts resume, the failures, and the session a fork hands its child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent_fixture.hpp"
#include "agent_helpers.hpp"
#include "core/ports/oneshot.hpp"
#include "platform/jobs.hpp"
#include "platform/process.hpp"
#include "projects/projects.hpp"
#include "tasks/situation.hpp"

using namespace pm;
using namespace pm::test;

// Drives acp_start against the scripted agent and checks three things after each start: the lines
// the agent logged, the report handed back and what sessions.json holds. Each test builds its own
// fixture, so the agent's log and the session records begin empty. The session one start records
// decides whether the next sends session/new, session/load or session/fork, so the later tests
// stop or kill the adapter, rewrite the record or move the project between two starts. The fork
// tests call prepare_fork_session directly and then read the child's entry.
TEST(AgentStart, FreshStartSendsInitializeThenNewSessionAndRecordsIt) {
  AgentFixture f;
  auto r = f.start();
  ASSERT_TRUE(r.ok()) << r.error();
  auto lines = f.received();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false},"protocolVersion":1}})");
  // The address is checked for its shape first, because it is then pasted into the exact text
  // expected of the second line.
  std::string url = mcp_url(f, "main");
  EXPECT_THAT(url, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/mcp/[0-9a-f]{32}"));
  // The line is compared as text, so key order counts: json dumps its keys sorted. The root goes
  // through dump() to get the same quotes and escapes as in the line.
  EXPECT_EQ(lines[1],
            R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":)" + json(f.p.root.string()).dump() +
                R"(,"mcpServers":[{"headers":[],"name":"pellow-marsk","type":"http","url":")" + url + R"("}]}})");
  EXPECT_EQ((*r)["resumed"], false);
  EXPECT_EQ((*r)["session"]["sessionId"], "S-new-1");
  EXPECT_EQ((*r)["initialize"]["_meta"]["steering"]["supported"], true);
  // Entries are keyed by project id, a slash and the conversation. The kind "work" comes from the
  // default argument of the fixture's start().
  EXPECT_EQ(f.sessions_json(), R"({")" + f.id() + R"(/main":{"id":"S-new-1","kind":"work"}})");

  // The agent logs its launch before anything it receives, so entry 0 holds its folder and
  // environment.
  auto start = f.log()[0]["start"];
  EXPECT_EQ(start["cwd"], f.p.root.string());
  EXPECT_EQ(start["env"]["MCP_TOOL_TIMEOUT"], "900000");
  EXPECT_EQ(start["env"]["CLAUDE_CODE_EXECUTABLE"], (f.h().env.dir.path / "bin" / "claude").string());

  // A second start hands back the same report and sends nothing.
  auto again = f.start();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->dump(), r->dump());
  EXPECT_EQ(f.received().size(), 2u);
  // Each launched adapter logs one "start" entry, so a single pid means no second process was
  // launched.
  EXPECT_EQ(pids_logged(f, "start").size(), 1u);
}

TEST(AgentStart, KindAbsentIsConversation) {
  AgentFixture f;
  // A null kind makes the fixture leave the argument out altogether.
  ASSERT_TRUE(f.start("c2", nullptr).ok());
  EXPECT_EQ(f.sessions_json(), R"({")" + f.id() + R"(/c2":{"id":"S-new-1","kind":"conversation"}})");
}

// Every case gets a new fixture and a first start that records S-new-1; `before` then changes the
// state, and the second start's session request is the one checked.
TEST(AgentStart, HowTheNextStartOpensItsSession) {
  struct Case {
    const char* name;
    std::function<void(AgentFixture&)> before;  // after a first start of "main"
    json scenario;
    std::string method;   // the session request of the second start
    std::string sent_id;  // its sessionId ("" for session/new)
    bool resumed;
  };
  auto key = [](AgentFixture& f) { return f.id() + "/main"; };
  std::vector<Case> cases = {
      {"stop then start loads",
       [](AgentFixture& f) {
         // A failed ASSERT in these lambdas leaves only the lambda, not the test.
         ASSERT_TRUE(f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
       },
       json::object(), "session/load", "S-new-1", true},
      {"reset without sessions.json",
       [](AgentFixture& f) {
         ASSERT_TRUE(f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
         // With the file gone, the reset has no entry to drop and still has to leave an empty
         // object behind.
         fs::remove(f.h().config_dir() / "sessions.json");
         ASSERT_TRUE(f.h().call("acp_reset", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
         EXPECT_EQ(f.sessions_json(), "{}");
       },
       json::object(), "session/new", "", false},
      {"adopt over a fork entry",
       [&](AgentFixture& f) {
         // No stop comes first here: the adapter of the first start is still live, and the
         // adoption must make the next start open S9 rather than hand back the old report. It must
         // also drop the fork flag, or S9 would be forked instead of loaded.
         write_file(f.h().config_dir() / "sessions.json",
                    json{{key(f), {{"fork", true}, {"id", "SRC"}, {"kind", "conversation"}}}}.dump());
         ASSERT_TRUE(
             f.h().call("acp_adopt", {{"projectId", f.id()}, {"conversation", "main"}, {"sessionId", "S9"}}).ok());
       },
       json::object(), "session/load", "S9", true},
      {"fork entry forks",
       [&](AgentFixture& f) {
         // Without the stop, the second start would hand back the live adapter's report and send
         // nothing.
         ASSERT_TRUE(f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
         write_file(f.h().config_dir() / "sessions.json",
                    json{{key(f), {{"fork", true}, {"id", "SRC"}, {"kind", "conversation"}}}}.dump());
       },
       json::object(), "session/fork", "SRC", true},
      {"fork as text loads",
       [&](AgentFixture& f) {
         ASSERT_TRUE(f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
         // Only a JSON true marks a fork; the text "true" is treated as an ordinary entry and its
         // id is loaded.
         write_file(f.h().config_dir() / "sessions.json",
                    json{{key(f), {{"fork", "true"}, {"id", "SRC"}, {"kind", "conversation"}}}}.dump());
       },
       json::object(), "session/load", "SRC", true},
      {"refused load gives a new session",
       [](AgentFixture& f) {
         // The scenario refuses session/load from the beginning, but the first start sends
         // session/new and so is not affected.
         ASSERT_TRUE(f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
       },
       json{{"session/load", {{"error", {{"code", -32002}, {"message", "Resource not found"}}}}}}, "session/load",
       "S-new-1", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentFixture f(c.scenario);
    ASSERT_TRUE(f.start().ok());
    c.before(f);
    // Counted after `before` has run, so only the second start's lines follow. With the first
    // start's two lines alone, all[2] is the new initialize and all[3] the session request.
    auto before = f.received().size();
    auto r = f.start();
    ASSERT_TRUE(r.ok()) << r.error();
    auto all = f.received_json();
    // Stops the test before all[before + 1] would read past the end.
    ASSERT_GT(all.size(), before + 1);
    json request = all[before + 1];  // after the new adapter's initialize
    EXPECT_EQ(request["method"], c.method);
    if (!c.sent_id.empty()) {
      EXPECT_EQ(request["params"]["sessionId"], c.sent_id);
    }
    EXPECT_EQ((*r)["resumed"], c.resumed);
    std::string sid = (*r)["session"]["sessionId"].get<std::string>();
    // Whatever the entry held before, it ends with the session in use, no fork flag and the kind
    // passed to this start: "conversation" in the rewritten entries becomes "work".
    EXPECT_EQ(json::parse(f.sessions_json())[key(f)], json({{"id", sid}, {"kind", "work"}}));
    if (std::string(c.name) == "refused load gives a new session") {
      // The refused load is sent first, so the fallback is the last line received.
      EXPECT_EQ(all.back()["method"], "session/new");
      EXPECT_NE(f.h().log_text().find("[acp] reprise impossible ("), std::string::npos);
    }
  }
}

TEST(AgentStart, NewSessionWithoutIdFailsAndLeavesNoAdapter) {
  AgentFixture f(json{{"session/new", {{"result", json::object()}}}, {"grandchild", true}});
  auto r = f.start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the agent returned no sessionId");
  auto pids = pids_logged(f, "start");
  ASSERT_EQ(pids.size(), 1u);
  // The failed start must take down the adapter and also any process the adapter started.
  EXPECT_TRUE(gone_soon(pids[0]));
  for (pid_t g : pids_logged(f, "grandchild")) EXPECT_TRUE(gone_soon(g));
  EXPECT_FALSE(fs::exists(f.h().config_dir() / "sessions.json"));
  // The failed start leaves no connection listed for the conversation either.
  EXPECT_EQ(f.h().text("acp_cancel", {{"projectId", f.id()}, {"conversation", "main"}}),
            std::string("ERR: ") + acp::kNoSession);
}

TEST(AgentStart, MissingPiecesGiveTheirMessages) {
  AgentFixture f;
  // The one-shot query needs the same pieces as a start, so each case checks both paths.
  auto oneshot = [&] {
    OneShotRequest req{f.p.root.string(), "title", "x", "haiku", std::chrono::seconds(5)};
    return f.h().app->state<OneShotQuery>()->run(f.h().app, req);
  };
  {
    SCOPED_TRACE("no claude");
    // The fixture points this variable at its stub, so hiding PATH and HOME alone would still
    // leave a claude to find.
    EnvOverride cli("CLAUDE_CODE_EXECUTABLE", nullptr);
    EnvOverride path("PATH", (f.h().env.dir.path / "nothing").c_str());
    EnvOverride home("HOME", (f.h().env.dir.path / "nothing").c_str());
    EXPECT_EQ(f.start().error(), acp::agent_missing_message());
    EXPECT_EQ(oneshot().error(), acp::agent_missing_message());
  }
  {
    SCOPED_TRACE("no node");
    // The fixture's claude stub is visible again in this block, so node is the piece that is
    // missing.
    EnvOverride path("PATH", (f.h().env.dir.path / "nothing").c_str());
    EnvOverride home("HOME", (f.h().env.dir.path / "nothing").c_str());
    // A node in a system folder could be found without PATH, so the check runs only where neither
    // exists.
    if (!fs::exists("/usr/bin/node") && !fs::exists("/usr/local/bin/node")) {
      EXPECT_EQ(f.start().error(), acp::node_missing_message());
      EXPECT_EQ(oneshot().error(), acp::node_missing_message());
    }
  }
  {
    SCOPED_TRACE("no adapter");
    // This case comes last because the removed folder is not put back. The two paths report a
    // missing adapter with different constants.
    fs::remove_all(*f.h().app->resource_folder() / "vendor");
    EXPECT_EQ(f.start().error(), acp::kAdapterMissing);
    EXPECT_EQ(oneshot().error(), acp::kAdapterNotFound);
  }
  // The adapter is still missing here, so this answer shows the project is looked up first.
  EXPECT_EQ(f.h().text("acp_start", {{"projectId", "nope"}, {"conversation", "main"}}), "ERR: unknown project: nope");
}

TEST(AgentFork, TheChildIsRecordedToForkTheSourcesSession) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  // The source's adapter may have died since: the session it recorded is what counts.
  pid_t source = pids_logged(f, "start").at(0);
  ::kill(source, SIGKILL);
  // The fork must be prepared with the source's process really gone, not merely signalled.
  ASSERT_TRUE(gone_soon(source));
  auto r = acp::prepare_fork_session(f.h().app, f.id(), "main", "child");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "S-new-1");
  EXPECT_EQ(json::parse(f.sessions_json()),
            json({{f.id() + "/main", {{"id", "S-new-1"}, {"kind", "work"}}},
                  {f.id() + "/child", {{"fork", true}, {"id", "S-new-1"}, {"kind", "conversation"}}}}));
  // The child's first start forks from there.
  ASSERT_TRUE(f.start("child", nullptr).ok());
  // Forking happens at the child's start; preparing it only wrote the entry.
  auto forks = f.received("session/fork");
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_EQ(forks[0]["params"]["sessionId"], "S-new-1");
}

TEST(AgentFork, NoAgentOrNoSessionYetRecordsNothing) {
  // An empty sessionId, unlike an absent one, lets the start succeed, which gives a live agent
  // with no session to fork.
  AgentFixture f(json{{"session/new", {{"result", {{"sessionId", ""}}}}}});
  auto fork = [&](const std::string& project, const std::string& source) {
    // Success is folded into the same string, so an unexpected fork fails the comparison and shows
    // its id.
    auto r = acp::prepare_fork_session(f.h().app, project, source, "child");
    return r.ok() ? "ok " + *r : r.error();
  };
  EXPECT_EQ(fork(f.id(), "main"), "the conversation being forked has no agent open");
  ASSERT_TRUE(f.start().ok());  // the agent answered with an empty session id
  // Both the project and the conversation must match a live agent; one alone is not enough.
  EXPECT_EQ(fork(f.id(), "other"), "the conversation being forked has no agent open");
  EXPECT_EQ(fork("other-project", "main"), "the conversation being forked has no agent open");
  EXPECT_EQ(fork(f.id(), "main"), "the conversation being forked has no session yet");
  EXPECT_FALSE(json::parse(f.sessions_json()).contains(f.id() + "/child"));
}

TEST(AgentStart, AProjectWhoseFolderChangedGetsAnAdapterThereThatResumes) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  pid_t first = pids_logged(f, "start").at(0);
  fs::path moved = f.h().env.dir.path / "moved";
  fs::create_directories(moved);
  {
    auto store = f.h().app->state<Store>();
    // The path is changed under the store's mutex, and the block releases it before the next
    // start.
    std::lock_guard lock(store->m);
    for (auto& p : store->projects)
      if (p.id == f.id()) p.path = moved.string();
  }
  auto r = f.start();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["resumed"], true);
  // The adapter in the old folder is replaced, not left running beside the new one.
  EXPECT_TRUE(gone_soon(first));
  auto starts = f.log();
  std::vector<json> launched;
  for (const auto& e : starts)
    if (e.contains("start")) launched.push_back(e["start"]);
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[1]["cwd"], moved.string());
  auto loads = f.received("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["params"]["sessionId"], "S-new-1");
  EXPECT_EQ(loads[0]["params"]["cwd"], moved.string());
  // The same folder again: the live adapter is handed back.
  ASSERT_TRUE(f.start().ok());
  // Still two launches after three starts: the comparison is with the folder the live adapter was
  // launched in.
  EXPECT_EQ(pids_logged(f, "start").size(), 2u);
}
