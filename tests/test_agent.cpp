// The agent client against the scripted ACP agent: starts and resumes, prompt turns streamed as
// events, the agent's file and permission requests, the session controls, and the shutdown.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent_fixture.hpp"
#include "core/ports/oneshot.hpp"
#include "platform/jobs.hpp"
#include "platform/process.hpp"
#include "projects/projects.hpp"
#include "tasks/situation.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Registering the same project and conversation again returns the address already given to the
// agent, which is what lets a test compare it with the one sent in session/new. A failed
// registration is not handled: the result is dereferenced directly.
std::string mcp_url(AgentFixture& f, const std::string& conversation) {
  return *f.h().app->state<McpLink>()->register_agent_session(f.id(), conversation);
}

// Collects process ids from the scripted agent's log in the order they were written, so index 0 is
// the first launch. The key is compared as a std::string because comparing two char pointers would
// compare addresses. A key other than "start" or "grandchild" gives an empty list.
std::vector<pid_t> pids_logged(const AgentFixture& f, const char* key) {
  std::vector<pid_t> out;
  for (const auto& e : f.log()) {
    if (key == std::string("start") && e.contains("start")) out.push_back(e["start"]["pid"].get<pid_t>());
    if (key == std::string("grandchild") && e.contains("grandchild")) out.push_back(e["grandchild"].get<pid_t>());
  }
  return out;
}

// Polls every 20 ms, so the default 4000 ms makes up to 200 checks, plus a last one after the
// final sleep. It returns as soon as the process is gone, which keeps passing tests quick.
bool gone_soon(pid_t pid, int ms = 4000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (!proc::process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !proc::process_alive(pid);
}

}  // namespace

// Pins the exact bytes of the first two messages, the report handed back and the entry recorded in
// sessions.json. The strings are compared whole, so the order of the keys counts: they come out
// sorted by name.
TEST(AgentStart, FreshStartSendsInitializeThenNewSessionAndRecordsIt) {
  AgentFixture f;
  auto r = f.start();
  ASSERT_TRUE(r.ok()) << r.error();
  auto lines = f.received();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false},"protocolVersion":1}})");
  // Asked for after the start, so this must return the address the start registered; a fresh one
  // would not match the line below.
  std::string url = mcp_url(f, "main");
  EXPECT_THAT(url, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/mcp/[0-9a-f]{32}"));
  EXPECT_EQ(lines[1],
            R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":)" + json(f.p.root.string()).dump() +
                R"(,"mcpServers":[{"headers":[],"name":"pellow-marsk","type":"http","url":")" + url + R"("}]}})");
  EXPECT_EQ((*r)["resumed"], false);
  EXPECT_EQ((*r)["session"]["sessionId"], "S-new-1");
  EXPECT_EQ((*r)["initialize"]["_meta"]["steering"]["supported"], true);
  EXPECT_EQ(f.sessions_json(), R"({")" + f.id() + R"(/main":{"id":"S-new-1","kind":"work"}})");

  // The log's first entry is the launch itself, with the folder and environment the adapter really
  // received.
  auto start = f.log()[0]["start"];
  EXPECT_EQ(start["cwd"], f.p.root.string());
  EXPECT_EQ(start["env"]["MCP_TOOL_TIMEOUT"], "900000");
  EXPECT_EQ(start["env"]["CLAUDE_CODE_EXECUTABLE"], (f.h().env.dir.path / "bin" / "claude").string());

  // A second start hands back the same report and sends nothing.
  auto again = f.start();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->dump(), r->dump());
  EXPECT_EQ(f.received().size(), 2u);
  EXPECT_EQ(pids_logged(f, "start").size(), 1u);
}

TEST(AgentStart, KindAbsentIsConversation) {
  AgentFixture f;
  // The null kind stands for an absent one. The entry is then recorded as "conversation", where
  // the fixture's default start gives "work".
  ASSERT_TRUE(f.start("c2", nullptr).ok());
  EXPECT_EQ(f.sessions_json(), R"({")" + f.id() + R"(/c2":{"id":"S-new-1","kind":"conversation"}})");
}

// Each case starts "main", changes what is recorded or running, then starts it again and looks at
// which session request goes out. The recorded entry decides: none gives session/new, an id gives
// session/load, and an id with a true fork flag gives session/fork.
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
         ASSERT_TRUE(f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
       },
       json::object(), "session/load", "S-new-1", true},
      {"reset without sessions.json",
       [](AgentFixture& f) {
         // Stopping keeps the recorded session, as the previous case shows, so it takes the reset
         // to lose it. With the file already deleted, the reset still succeeds and leaves an empty
         // object behind.
         ASSERT_TRUE(f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
         fs::remove(f.h().config_dir() / "sessions.json");
         ASSERT_TRUE(f.h().call("acp_reset", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
         EXPECT_EQ(f.sessions_json(), "{}");
       },
       json::object(), "session/new", "", false},
      {"adopt over a fork entry",
       [&](AgentFixture& f) {
         // No stop comes first here: the adopt has to put aside the live adapter as well as the
         // fork entry. Otherwise the next start would hand back the old report, or fork from SRC
         // instead of loading S9.
         write_file(f.h().config_dir() / "sessions.json",
                    json{{key(f), {{"fork", true}, {"id", "SRC"}, {"kind", "conversation"}}}}.dump());
         ASSERT_TRUE(
             f.h().call("acp_adopt", {{"projectId", f.id()}, {"conversation", "main"}, {"sessionId", "S9"}}).ok());
       },
       json::object(), "session/load", "S9", true},
      {"fork entry forks",
       [&](AgentFixture& f) {
         ASSERT_TRUE(f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
         write_file(f.h().config_dir() / "sessions.json",
                    json{{key(f), {{"fork", true}, {"id", "SRC"}, {"kind", "conversation"}}}}.dump());
       },
       json::object(), "session/fork", "SRC", true},
      {"fork as text loads",
       [&](AgentFixture& f) {
         ASSERT_TRUE(f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
         // The flag is the text "true", not a boolean, so it does not count and the session is
         // loaded.
         write_file(f.h().config_dir() / "sessions.json",
                    json{{key(f), {{"fork", "true"}, {"id", "SRC"}, {"kind", "conversation"}}}}.dump());
       },
       json::object(), "session/load", "SRC", true},
      {"refused load gives a new session",
       [](AgentFixture& f) {
         // The refusal is scripted for session/load only, so the first start still gets its
         // session from session/new. The second start tries the load, is refused and falls back to
         // a new session, hence resumed is false.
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
    // Counted after the case's preparation, so anything that sent is left out. With a count of n,
    // index n is the new adapter's initialize and n + 1 its session request; the size check below
    // guards that index.
    auto before = f.received().size();
    auto r = f.start();
    ASSERT_TRUE(r.ok()) << r.error();
    auto all = f.received_json();
    ASSERT_GT(all.size(), before + 1);
    json request = all[before + 1];  // after the new adapter's initialize
    EXPECT_EQ(request["method"], c.method);
    if (!c.sent_id.empty()) {
      EXPECT_EQ(request["params"]["sessionId"], c.sent_id);
    }
    EXPECT_EQ((*r)["resumed"], c.resumed);
    std::string sid = (*r)["session"]["sessionId"].get<std::string>();
    // The start rewrites the entry with the session it ended up with: the fork flag is gone and
    // the kind is the one passed to this start, even where the entry said "conversation".
    EXPECT_EQ(json::parse(f.sessions_json())[key(f)], json({{"id", sid}, {"kind", "work"}}));
    if (std::string(c.name) == "refused load gives a new session") {
      // The refused load was checked above as the first session request; the last message must be
      // the session/new that replaced it.
      EXPECT_EQ(all.back()["method"], "session/new");
      EXPECT_NE(f.h().log_text().find("[acp] reprise impossible ("), std::string::npos);
    }
  }
}

// The agent answers session/new with an empty object. By then the adapter and its grandchild are
// running, so the failure has to end both, record nothing and leave no connection that a later
// command could find.
TEST(AgentStart, NewSessionWithoutIdFailsAndLeavesNoAdapter) {
  AgentFixture f(json{{"session/new", {{"result", json::object()}}}, {"grandchild", true}});
  auto r = f.start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the agent returned no sessionId");
  auto pids = pids_logged(f, "start");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(gone_soon(pids[0]));
  for (pid_t g : pids_logged(f, "grandchild")) EXPECT_TRUE(gone_soon(g));
  EXPECT_FALSE(fs::exists(f.h().config_dir() / "sessions.json"));
  // The cancel finds no session at all, so the failed start did not stay listed as a connection.
  EXPECT_EQ(f.h().text("acp_cancel", {{"projectId", f.id()}, {"conversation", "main"}}),
            std::string("ERR: ") + acp::kNoSession);
}

// Takes away the agent's tool, Node and the adapter in turn, and checks both users of them: a
// conversation's start and a one-shot query.
TEST(AgentStart, MissingPiecesGiveTheirMessages) {
  AgentFixture f;
  auto oneshot = [&] {
    OneShotRequest req{f.p.root.string(), "title", "x", "haiku", std::chrono::seconds(5)};
    return f.h().app->state<OneShotQuery>()->run(f.h().app, req);
  };
  {
    SCOPED_TRACE("no claude");
    // PATH hides Node as well, yet the agent's message is the one expected, so the agent's tool is
    // looked for first.
    EnvOverride cli("CLAUDE_CODE_EXECUTABLE", nullptr);
    EnvOverride path("PATH", (f.h().env.dir.path / "nothing").c_str());
    EnvOverride home("HOME", (f.h().env.dir.path / "nothing").c_str());
    EXPECT_EQ(f.start().error(), acp::agent_missing_message());
    EXPECT_EQ(oneshot().error(), acp::agent_missing_message());
  }
  {
    SCOPED_TRACE("no node");
    EnvOverride path("PATH", (f.h().env.dir.path / "nothing").c_str());
    EnvOverride home("HOME", (f.h().env.dir.path / "nothing").c_str());
    // The system folders are searched besides PATH, so a machine with Node there cannot produce
    // this error and the checks are passed over.
    if (!fs::exists("/usr/bin/node") && !fs::exists("/usr/local/bin/node")) {
      EXPECT_EQ(f.start().error(), acp::node_missing_message());
      EXPECT_EQ(oneshot().error(), acp::node_missing_message());
    }
  }
  {
    SCOPED_TRACE("no adapter");
    // This deletes the fixture's adapter for good, so it comes after the blocks that need it. The
    // two callers report the missing adapter with different messages.
    fs::remove_all(*f.h().app->resource_folder() / "vendor");
    EXPECT_EQ(f.start().error(), acp::kAdapterMissing);
    EXPECT_EQ(oneshot().error(), acp::kAdapterNotFound);
  }
  EXPECT_EQ(f.h().text("acp_start", {{"projectId", "nope"}, {"conversation", "main"}}), "ERR: unknown project: nope");
}

TEST(AgentFork, TheChildIsRecordedToForkTheSourcesSession) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  // The source's adapter may have died since: the session it recorded is what counts.
  pid_t source = pids_logged(f, "start").at(0);
  ::kill(source, SIGKILL);
  // Forking must not depend on a live process, so the test waits until the source is really dead
  // before it asks.
  ASSERT_TRUE(gone_soon(source));
  auto r = acp::prepare_fork_session(f.h().app, f.id(), "main", "child");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "S-new-1");
  // Preparing the fork only writes an entry: the child gets the source's session id with the fork
  // flag, and the source's own entry is untouched. The session itself is forked by the child's
  // first start.
  EXPECT_EQ(json::parse(f.sessions_json()),
            json({{f.id() + "/main", {{"id", "S-new-1"}, {"kind", "work"}}},
                  {f.id() + "/child", {{"fork", true}, {"id", "S-new-1"}, {"kind", "conversation"}}}}));
  // The child's first start forks from there.
  ASSERT_TRUE(f.start("child", nullptr).ok());
  auto forks = f.received("session/fork");
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_EQ(forks[0]["params"]["sessionId"], "S-new-1");
}

// Tells apart the two refusals: no connection for that project and conversation, and a connection
// whose session id is empty.
TEST(AgentFork, NoAgentOrNoSessionYetRecordsNothing) {
  // An empty sessionId lets the start succeed, unlike a missing one, which fails it. That is the
  // one way here to get a live agent without a usable session.
  AgentFixture f(json{{"session/new", {{"result", {{"sessionId", ""}}}}}});
  // Folds success and failure into one string; the "ok " prefix keeps a returned id from being
  // mistaken for an error.
  auto fork = [&](const std::string& project, const std::string& source) {
    auto r = acp::prepare_fork_session(f.h().app, project, source, "child");
    return r.ok() ? "ok " + *r : r.error();
  };
  EXPECT_EQ(fork(f.id(), "main"), "the conversation being forked has no agent open");
  ASSERT_TRUE(f.start().ok());  // the agent answered with an empty session id
  EXPECT_EQ(fork(f.id(), "other"), "the conversation being forked has no agent open");
  EXPECT_EQ(fork("other-project", "main"), "the conversation being forked has no agent open");
  EXPECT_EQ(fork(f.id(), "main"), "the conversation being forked has no session yet");
  // A refused fork must leave no entry for the child, or its next start would try to fork from
  // nothing.
  EXPECT_FALSE(json::parse(f.sessions_json()).contains(f.id() + "/child"));
}

// A turn's end without its id (checked where the id is known).
static ojson without_id(ojson turn) {
  // The turn is taken by value, so erasing the id leaves the recorded event as it was. A missing
  // id is reported here, before the comparison can hide it.
  EXPECT_TRUE(turn["id"].is_string()) << turn.dump();
  turn.erase("id");
  return turn;
}

// The prompt's text is the scripted agent's program: each line starting with "@" makes it send
// something. Here it streams two answer chunks with a thought between them, then ends the turn.
TEST(AgentTurn, ChunksStreamAsEventsAndEndTheTurn) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  // Drops the events of the start, so the counts below belong to this turn alone.
  f.h().shell.clear_events();
  auto r = f.prompt("@chunk Bon\n@thought hmm\n@chunk jour");
  ASSERT_TRUE(r.ok()) << r.error();
  // The answer names the turn; its start and its end carry the same id.
  ASSERT_TRUE(r->is_object() && r->size() == 1 && (*r)["turn"].is_string()) << r->dump();
  std::string turn = (*r)["turn"];
  EXPECT_TRUE(turn.starts_with("turn-")) << turn;
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  auto start = f.h().shell.events_named("acp://turn-start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].payload.dump(),
            R"({"conversation":"main","projectId":")" + f.id() + R"(","turn":")" + turn + R"("})");
  auto notes = f.h().shell.events_named("acp://notification");
  // The thought is forwarded as a notification like the chunks, but it stays out of the turn's
  // text, which joins "Bon" and "jour" into "Bonjour".
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1].payload["params"]["update"]["sessionUpdate"], "agent_thought_chunk");
  EXPECT_EQ(notes[0].payload["method"], "session/update");
  EXPECT_EQ(notes[0].payload["projectId"], f.id());
  auto end = f.h().shell.events_named("acp://turn-end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].payload["turn"].dump(),
            R"({"id":")" + turn + R"(","ok":true,"result":{"stopReason":"end_turn"},"text":"Bonjour"})");

  // The prompt went out bare, with the session's id.
  auto sent = f.received("session/prompt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["sessionId"], "S-new-1");
  EXPECT_EQ(sent[0]["params"]["prompt"],
            json::array({{{"text", "@chunk Bon\n@thought hmm\n@chunk jour"}, {"type", "text"}}}));

  // The next turn has an id of its own.
  f.h().shell.clear_events();
  auto again = f.prompt("@chunk encore");
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  EXPECT_NE((*again)["turn"], turn);
  EXPECT_EQ(f.h().shell.events_named("acp://turn-end")[0].payload["turn"]["id"], (*again)["turn"]);
}

// Two prompts in flight on one conversation (a second window sent one): each end carries its own
// id and only the text that came before it, and a prompt sent meanwhile wipes nothing.
TEST(AgentTurn, OverlappingTurnsEachKeepTheirIdAndTheirText) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  f.h().shell.clear_events();
  auto first = f.prompt("@chunk early \n@sleep 600\n@chunk late");
  ASSERT_TRUE(first.ok()) << first.error();
  // Gives "early " time to arrive before the second prompt goes out. The first turn sleeps 600 ms
  // after it, so at about 200 ms it is still running and the second one can finish inside the gap.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = f.prompt("@chunk other");
  ASSERT_TRUE(second.ok()) << second.error();
  auto ends = [&] { return f.h().shell.events_named("acp://turn-end").size(); };
  // Waits up to 100 × 50 ms, or 5 seconds, for both ends. Waiting for the event by name would be
  // satisfied by the first of them.
  for (int i = 0; i < 100 && ends() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto end = f.h().shell.events_named("acp://turn-end");
  ASSERT_EQ(end.size(), 2u);
  EXPECT_EQ(end[0].payload["turn"]["id"], (*second)["turn"]);
  // The text gathered so far goes to whichever turn ends first, so the second prompt's end takes
  // "early " with its own "other". Gathering then starts over, which leaves "late" for the first
  // prompt.
  EXPECT_EQ(end[0].payload["turn"]["text"], "early other");
  EXPECT_EQ(end[1].payload["turn"]["id"], (*first)["turn"]);
  EXPECT_EQ(end[1].payload["turn"]["text"], "late");
}

// Reads a turn's state in the middle of it, as a page opened late would need to: the message sent,
// the pieces received so far and the number of the last notification. The script's 1500 ms sleep
// keeps the turn open while that is read.
TEST(AgentTurn, ARunningTurnTellsItsMessageAndTheAnswerSoFar) {
  AgentFixture f;
  json q = {{"projectId", f.id()}, {"conversation", "main"}};
  // Without a connection the answer is null and not an error.
  EXPECT_EQ(f.h().text("acp_turn", q), "null");
  ASSERT_TRUE(f.start().ok());
  f.h().shell.clear_events();
  std::string message = "@chunk Bon\n@thought hmm\n@chunk jour\n@sleep 1500\n@chunk !";
  ASSERT_TRUE(f.prompt(message).ok());
  // The two chunks and the thought are in: the third notification.
  for (int i = 0; i < 100 && f.h().shell.events_named("acp://notification").size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto notes = f.h().shell.events_named("acp://notification");
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].payload["seq"], 1);
  EXPECT_EQ(notes[2].payload["seq"], 3);
  auto running = json::parse(f.h().text("acp_turn", q));
  // The thought splits the answer: the two chunks around it stay separate entries in order of
  // arrival, while "text" joins only the agent's own words.
  json so_far = json::array({{{"kind", "agent"}, {"text", "Bon"}},
                             {{"kind", "thought"}, {"text", "hmm"}},
                             {{"kind", "agent"}, {"text", "jour"}}});
  EXPECT_EQ(running, (json{{"bare", true},
                           {"entries", so_far},
                           {"prompt", message},
                           {"running", true},
                           {"seq", 3},
                           {"text", "Bonjour"}}));
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  // The last chunk is notification 4. The number continues in the state read after the end, while
  // the prompt, entries and text are emptied.
  EXPECT_EQ(f.h().shell.events_named("acp://notification").back().payload["seq"], 4);
  auto ended = json::parse(f.h().text("acp_turn", q));
  EXPECT_EQ(
      ended,
      (json{
          {"bare", false}, {"entries", json::array()}, {"prompt", ""}, {"running", false}, {"seq", 4}, {"text", ""}}));
}

// The final false asks for a prompt that is not bare, so the situation brief is put before the
// text. The scripted agent still finds its "@" lines after the brief.
TEST(AgentTurn, ErrorReplyPassesUnchangedAndTheBriefLeadsUnlessBare) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  f.h().shell.clear_events();
  ASSERT_TRUE(
      f.prompt("@chunk a\n@error {\"code\":-32603,\"message\":\"Internal\",\"data\":{\"x\":1}}", "main", false).ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  // The agent's error object arrives with all its fields, not reduced to its message, and the text
  // received before it is kept. Its inner keys are sorted by name, while the turn's own keys keep
  // the order they were written in.
  EXPECT_EQ(without_id(f.h().shell.events_named("acp://turn-end")[0].payload["turn"]).dump(),
            R"({"ok":false,"error":{"code":-32603,"data":{"x":1},"message":"Internal"},"text":"a"})");
  // Built a second time for the comparison, so it has to come out the same as when the prompt was
  // sent.
  std::string brief = build_situation(f.h().app, f.id());
  auto sent = f.received("session/prompt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["prompt"][0]["text"],
            brief + "\n---\n\n" + "@chunk a\n@error {\"code\":-32603,\"message\":\"Internal\",\"data\":{\"x\":1}}");
  EXPECT_EQ(f.h().text("acp_prompt", {{"projectId", f.id()}, {"conversation", "other"}, {"text", "x"}, {"bare", true}}),
            std::string("ERR: ") + acp::kNoSession);
}

TEST(AgentTurn, AnAdapterThatExitsMidTurnClosesThenEndsTheTurnAtOnce) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  f.h().shell.clear_events();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.prompt("@chunk so far\n@exit 3").ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end", 3000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));  // not the turn's wait
  std::vector<std::string> order;
  // The order matters to whoever listens: the connection is announced as closed before its running
  // turn is ended.
  for (const auto& e : f.h().shell.events())
    if (e.name == "acp://closed" || e.name == "acp://turn-end") order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"acp://closed", "acp://turn-end"}));
  EXPECT_EQ(without_id(f.h().shell.events_named("acp://turn-end")[0].payload["turn"]).dump(),
            R"j({"ok":false,"error":"the agent's process ended mid-turn","text":"so far","cut":true})j");
  // No page took the conversation on: what the turn produced is in its transcript, cut off.
  EXPECT_EQ(f.h().text("transcript_read", {{"projectId", f.id()}, {"conversation", "main"}}),
            R"j([{"kind":"user","text":"@chunk so far\n@exit 3"},{"kind":"agent","text":"so far"},)j"
            R"j({"kind":"error","text":"the agent's process ended mid-turn","cut":true}])j");
  // The dead connection is still listed: writes fail at once with the pipe's error.
  ASSERT_TRUE(gone_soon(pids_logged(f, "start")[0]));
  auto cancel = f.h().call("acp_cancel", {{"projectId", f.id()}, {"conversation", "main"}});
  ASSERT_FALSE(cancel.ok());
  EXPECT_NE(cancel.error().find("Broken pipe"), std::string::npos);
  // The next start resumes in a new adapter.
  auto again = f.start();
  ASSERT_TRUE(again.ok());
  // The exit did not erase the recorded session, so the new adapter picks it up again.
  EXPECT_EQ((*again)["resumed"], true);
}

// Sends the reader one awkward line after another within a single turn: surrounding blanks, a
// blank line, a very long line, broken JSON and requests whose ids are not integers. The turn has
// to reach its end with its text intact.
TEST(AgentReader, LinesAndIdsAsTheReaderTakesThem) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  write_file(f.p.root / "r.txt", "lu");
  // Builds a complete session/update message on one line, so it can be sent raw with whatever
  // surrounds it.
  auto chunk = [](const std::string& text) {
    return json{
        {"jsonrpc", "2.0"},
        {"method", "session/update"},
        {"params",
         {{"sessionId", "S-new-1"},
          {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}}
        .dump();
  };
  std::string long_text;
  for (int i = 0; i < 40000; ++i) long_text += "é✓";  // 200,000 bytes of two- and three-byte characters
  std::string bad = "x";
  for (int i = 0; i < 150; ++i) bad += "é";                        // 301 bytes: byte 200 falls inside a character
  std::string prompt = "@rawline   " + chunk("crlf ") + " \r\n" +  // blanks and CR LF
                       "@rawline \r\n" +                           // a blank line
                       "@rawline " + chunk(long_text) + "\n" +     // one long line
                       "@rawline " + bad + "\n" +                  // not JSON
                       R"(@send {"jsonrpc":"2.0","id":"r1","method":"fs/read_text_file","params":{"path":"r.txt"}})"
                       "\n"  // a string id: a notification
                       R"(@send {"jsonrpc":"2.0","id":1.5,"method":"terminal/create","params":{}})"
                       "\n" +
                       "@chunk fin";
  f.h().shell.clear_events();
  ASSERT_TRUE(f.prompt(prompt).ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  auto end = f.h().shell.events_named("acp://turn-end");
  EXPECT_EQ(end[0].payload["turn"]["text"], "crlf " + long_text + "fin");
  auto notes = f.h().shell.events_named("acp://notification");
  // Three chunks and the two requests without an integer id make five. The blank line and the
  // broken one produce no event.
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_EQ(notes[2].payload["method"], "fs/read_text_file");
  EXPECT_EQ(notes[2].payload["params"].dump(), R"({"path":"r.txt"})");
  EXPECT_EQ(notes[3].payload["method"], "terminal/create");
  // Requests without an integer id get no answer.
  for (const auto& m : f.received_json()) EXPECT_TRUE(m.contains("method")) << m.dump();
  std::string logged = f.h().log_text();
  // The line is named by its start, and the parser says why it was dropped.
  EXPECT_NE(logged.find("[acp] ligne non-JSON : " + bad.substr(0, 199) + " ("), std::string::npos) << logged;
  EXPECT_EQ(logged.find(bad.substr(0, 201)), std::string::npos);
}

TEST(AgentReader, ALineNestedBeyondTheLimitIsSkippedAndTheTurnGoesOn) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  // 100,000 arrays inside one another are sent twice: alone, and inside an otherwise valid
  // session/update. A parser that recursed without a limit could exhaust the stack here and end
  // the whole program.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string update =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"S-new-1","update":)" + deep + "}}";
  f.h().shell.clear_events();
  ASSERT_TRUE(f.prompt("@rawline " + deep + "\n@rawline " + update + "\n@chunk fin").ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  // Neither line adds to the text, and the chunk after them still arrives, so the reader went on
  // to the next line.
  EXPECT_EQ(f.h().shell.events_named("acp://turn-end")[0].payload["turn"]["text"], "fin");
  EXPECT_NE(f.h().log_text().find("[acp] ligne non-JSON : [[[["), std::string::npos);
  EXPECT_NE(f.h().log_text().find("[[[[ (recursion limit exceeded"), std::string::npos) << f.h().log_text();
}

// Checks the sorting of messages on bare values first, then one reply through a live connection.
// Only integers that fit 64 signed bits count as ids, and only strings as methods.
TEST(AgentReader, IdsAndReplies) {
  struct Case {
    json message;
    std::optional<std::int64_t> id;
    std::optional<std::string> method;
  };
  // 7.0 is a floating-point number and "7" a string, so neither is an id. 9223372036854775807 is
  // the largest value that fits; one more gives no id rather than a wrapped negative one. An array
  // has neither id nor method.
  std::vector<Case> cases = {
      {json::parse(R"({"id":7,"result":null})"), 7, std::nullopt},
      {json::parse(R"({"id":"7","result":1})"), std::nullopt, std::nullopt},
      {json::parse(R"({"id":7.0,"method":"m"})"), std::nullopt, "m"},
      {json::parse(R"({"id":-3,"method":"m"})"), -3, "m"},
      {json::parse(R"({"id":9223372036854775807})"), INT64_MAX, std::nullopt},
      {json::parse(R"({"id":9223372036854775808})"), std::nullopt, std::nullopt},
      {json::parse(R"({"id":1,"method":5})"), 1, std::nullopt},
      {json::parse(R"([1,2])"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto k = acp::classify(c.message);
    EXPECT_EQ(k.id, c.id) << c.message.dump();
    EXPECT_EQ(k.method, c.method) << c.message.dump();
  }
  // A null error is an error; a reply without result or error is a null result.
  EXPECT_TRUE(acp::reply_of(json::parse(R"({"id":7,"error":null})")).error);
  auto bare = acp::reply_of(json::parse(R"({"id":7})"));
  EXPECT_FALSE(bare.error);
  EXPECT_TRUE(bare.value.is_null());

  // Through a live connection: a null error fails the request with "null".
  AgentFixture f(json{{"session/set_config_option", {{"error", nullptr}}}});
  ASSERT_TRUE(f.start().ok());
  json c = {{"projectId", f.id()}, {"conversation", "main"}, {"configId", "model"}, {"value", "opus"}};
  // The error's JSON becomes the message, so a null error reads "null" instead of passing for a
  // success.
  EXPECT_EQ(f.h().text("acp_set_config", c), "ERR: null");
}

TEST(AgentStart, AProjectWhoseFolderChangedGetsAnAdapterThereThatResumes) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  pid_t first = pids_logged(f, "start").at(0);
  fs::path moved = f.h().env.dir.path / "moved";
  fs::create_directories(moved);
  {
    auto store = f.h().app->state<Store>();
    // The app's threads share the projects list, so it is changed under its mutex. The block ends
    // before the next start, which releases the lock first.
    std::lock_guard lock(store->m);
    for (auto& p : store->projects)
      if (p.id == f.id()) p.path = moved.string();
  }
  auto r = f.start();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["resumed"], true);
  // The adapter running in the old folder is ended, not left beside the new one.
  EXPECT_TRUE(gone_soon(first));
  auto starts = f.log();
  std::vector<json> launched;
  for (const auto& e : starts)
    if (e.contains("start")) launched.push_back(e["start"]);
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[1]["cwd"], moved.string());
  auto loads = f.received("session/load");
  ASSERT_EQ(loads.size(), 1u);
  // The session outlives the move: the same id is loaded, now with the new folder as its cwd.
  EXPECT_EQ(loads[0]["params"]["sessionId"], "S-new-1");
  EXPECT_EQ(loads[0]["params"]["cwd"], moved.string());
  // The same folder again: the live adapter is handed back.
  ASSERT_TRUE(f.start().ok());
  EXPECT_EQ(pids_logged(f, "start").size(), 2u);
}

// The agent asks to read and write through paths that leave the project in different ways:
// upwards, by a neighbouring folder and through links. Each must be refused, and paths inside the
// project must still work.
TEST(AgentRequests, FileRequestsStayInsideTheProject) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  fs::path outside = f.h().env.dir.path / "outside";
  write_file(outside / "secret.txt", "s");
  // This folder's path begins with the project's whole path as text, so a plain prefix comparison
  // would let it through.
  fs::path sibling = f.p.root.string() + "-x";
  write_file(sibling / "f.txt", "s");
  fs::create_directory_symlink(outside, f.p.root / "out");
  // The link's target does not exist yet, so writing through it would create a file outside the
  // project. Checking only existing targets would miss that.
  fs::create_symlink(outside / "missing.txt", f.p.root / "dangling");
  write_file(f.p.root / "sub" / "r.txt", "lu ✓");

  struct Case {
    std::string call;  // @call line
    json expect;       // the client's reply without jsonrpc/id
  };
  json refused = {{"error", {{"code", -32000}, {"message", acp::kRefusedPath}}}};
  std::vector<Case> cases = {
      {R"(fs/read_text_file {"path":"../x"})", refused},
      {R"(fs/read_text_file {})", refused},
      {"fs/read_text_file " + json{{"path", (sibling / "f.txt").string()}}.dump(), refused},
      {R"(fs/read_text_file {"path":"out/secret.txt"})", refused},
      {R"(fs/write_text_file {"path":"out/new.txt","content":"x"})", refused},
      {R"(fs/write_text_file {"path":"dangling","content":"x"})", refused},
      {R"(fs/read_text_file {"path":"sub/r.txt","line":2,"limit":1})", {{"result", {{"content", "lu ✓"}}}}},
      {R"(fs/write_text_file {"path":"a/b/c.txt","content":"écrit"})", {{"result", nullptr}}},
      {R"(terminal/create {"command":"ls"})",
       {{"error", {{"code", -32601}, {"message", "method not handled by this client"}}}}},
  };
  std::string text;
  for (const auto& c : cases) text += "@call " + c.call + "\n";
  ASSERT_TRUE(f.prompt(text).ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  std::vector<json> replies;
  for (const auto& e : f.log())
    if (e.contains("reply")) replies.push_back(e["reply"]);
  // The calls run in the order of the script, so reply i belongs to case i; unequal counts would
  // misalign every comparison after the gap.
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].call);
    json got = replies[i];
    // The id and protocol version are removed so that a case states just the result or error it
    // expects.
    got.erase("id");
    got.erase("jsonrpc");
    EXPECT_EQ(got, cases[i].expect);
  }
  EXPECT_EQ(read_file(f.p.root / "a" / "b" / "c.txt"), "écrit");
  // A refusal alone is not enough: nothing may have been written through either link before it was
  // sent.
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(outside / "missing.txt"));
  EXPECT_NE(f.h().log_text().find("[acp] lecture refusée hors du projet : ../x"), std::string::npos);
}

TEST(AgentRequests, ShellCommandsThatStartADeclaredServiceAreRedirected) {
  AgentFixture f;
  // Two declared commands of different kinds: a service, which runs on, and a check. They are
  // matched differently further down.
  write_file(f.p.root / ".pellow-marsk" / "services.json",
             R"({"services":[{"id":"web","name":"Site","dir":"web","command":"npm run dev","kind":"service"},)"
             R"({"id":"t","name":"Tests","dir":".","command":"npm test","kind":"check"}]})");
  ASSERT_TRUE(f.start().ok());
  // The refusal is last and has its own optionId, so the answer "r" shows that it was picked by
  // its kind and not by its place.
  json options = json::array({{{"kind", "allow_always"}, {"optionId", "a"}, {"name", "A"}},
                              {{"kind", "allow_once"}, {"optionId", "b"}, {"name", "B"}},
                              {{"kind", "reject_once"}, {"optionId", "r"}, {"name", "R"}}});
  auto perm = [&](std::int64_t id, const std::string& command) {
    return "@send " +
           json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "session/request_permission"},
                {"params",
                 {{"sessionId", "S-new-1"},
                  {"toolCall", {{"toolCallId", "t"}, {"rawInput", {{"command", command}}}}},
                  {"options", options}}}}
               .dump() +
           "\n";
  };
  f.h().shell.clear_events();
  // 101 matches the service despite the leading cd, the doubled spaces and the extra "--port 3".
  // 104 matches the check behind a cd to another folder. 102 is not the declared command, and 103
  // adds an argument to the check, so these two go to the user. The sleep keeps the turn open
  // while the replies travel.
  ASSERT_TRUE(f.prompt(perm(101, "cd web &&  npm run   dev --port 3") + perm(102, "pnpm dev") +
                       perm(103, "npm test --watch") + perm(104, "cd x && npm test") + "@sleep 300")
                  .ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  auto r101 = f.reply_to(101);
  ASSERT_TRUE(r101);
  EXPECT_EQ(r101->dump(), R"({"id":101,"jsonrpc":"2.0","result":{"outcome":{"optionId":"r","outcome":"selected"}}})");
  auto redirects = f.h().shell.events_named("acp://redirect");
  ASSERT_EQ(redirects.size(), 2u);
  EXPECT_EQ(redirects[0].payload.dump(),
            R"({"conversation":"main","serviceId":"web","serviceName":"Site","projectId":")" + f.id() + R"("})");
  EXPECT_EQ(redirects[1].payload["serviceId"], "t");
  auto asked = f.h().shell.events_named("acp://permission");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].payload["requestId"], 102);
  EXPECT_EQ(asked[1].payload["requestId"], 103);
  // A forwarded request stays unanswered until someone chooses; no default is sent in the
  // meantime.
  EXPECT_FALSE(f.reply_to(102));
}

// A permission answer is accepted once, for an id that this adapter really asked about. A
// repeated, unknown or badly typed id gives an error, and so does one left over from an earlier
// adapter.
TEST(AgentRequests, PermissionAnswersOnlyForwardedRequests) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  auto ask5 =
      R"(@send {"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"toolCall":{"title":"rm"},"options":[]}})";
  ASSERT_TRUE(f.prompt(std::string(ask5) + "\n@sleep 200").ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://permission"));
  json args = {{"projectId", f.id()}, {"conversation", "main"}, {"requestId", 5}, {"optionId", nullptr}};
  ASSERT_TRUE(f.h().call("acp_respond_permission", args).ok());
  // The call returns once the answer is written, but the agent logs it on its own time, so the
  // test waits for the line before reading it.
  ASSERT_TRUE(f.wait_log([](const std::vector<json>& l) {
    for (const auto& e : l)
      if (e.contains("in") && e["in"].get<std::string>().find(R"("id":5,)") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(f.reply_to(5)->dump(), R"({"id":5,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  auto count = f.received().size();
  // The first answer used up the request, so the same arguments are now refused.
  EXPECT_EQ(f.h().text("acp_respond_permission", args), "ERR: aucune demande de permission en attente : 5");
  args["requestId"] = 6;
  EXPECT_EQ(f.h().text("acp_respond_permission", args), "ERR: aucune demande de permission en attente : 6");
  EXPECT_EQ(f.h()
                .text("acp_respond_permission", {{"projectId", f.id()}, {"conversation", "main"}, {"requestId", "7"}})
                .substr(0, 5),
            "ERR: ");

  // An id forwarded by the previous adapter is refused by the next one.
  ASSERT_TRUE(
      f.prompt(std::string(R"(@send {"jsonrpc":"2.0","id":9,"method":"session/request_permission","params":{}})") +
               "\n@sleep 100")
          .ok());
  ASSERT_TRUE(
      f.wait_log([&](const std::vector<json>&) { return f.h().shell.events_named("acp://permission").size() == 2; }));
  ASSERT_TRUE(f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
  ASSERT_TRUE(f.start().ok());
  args["requestId"] = 9;
  args["optionId"] = "ok";
  auto before = f.received().size();
  EXPECT_EQ(f.h().text("acp_respond_permission", args), "ERR: aucune demande de permission en attente : 9");
  // The refused answer never reached the new adapter, where id 9 could belong to a different
  // request.
  EXPECT_EQ(f.received().size(), before);
  (void)count;
}

TEST(AgentControls, SteerWaitsForItsReplyWhileCancelAnswersAtOnce) {
  AgentFixture f(json{{"_session/steering", {{"never", true}}}});
  auto s = f.state().settings();
  // The agent never answers the steering request, so this shortened wait is what ends it. It is
  // set before the start.
  s.request_wait = std::chrono::milliseconds(1500);
  f.state().set_settings(s);
  ASSERT_TRUE(f.start().ok());
  json key = {{"projectId", f.id()}, {"conversation", "main"}};
  // The steer blocks until its reply or the end of the wait, so it runs on another thread while
  // this one sends the cancel.
  auto steer = std::async(std::launch::async, [&] {
    json a = key;
    a["text"] = "plus vite";
    return f.h().call("acp_steer", a);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.h().call("acp_cancel", key).ok());
  // The cancel starts about 200 ms into the steer's 1500, with some 1300 still to go. Staying
  // under 1000 shows it did not queue behind the steer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  auto r = steer.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the agent did not answer");
  auto steering = f.received("_session/steering");
  ASSERT_EQ(steering.size(), 1u);
  EXPECT_EQ(
      steering[0]["params"].dump(),
      R"({"_meta":{"steering":{"idleBehavior":"promptRequired"}},"prompt":[{"text":"plus vite","type":"text"}],"sessionId":"S-new-1"})");
  // There is no id: the cancel is a notification, which is why it has no reply to wait for.
  EXPECT_EQ(f.received("session/cancel")[0].dump(),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"S-new-1"}})");

  json c = key;
  c["configId"] = "model";
  c["value"] = "opus";
  // The connection is still usable after the request that timed out.
  EXPECT_EQ(f.h().text("acp_set_config", c), R"({"configOptions":[{"currentValue":"opus","id":"model"}]})");
}

TEST(AgentControls, StopResetAdoptWithoutConnectionNeverFail) {
  AgentFixture f;
  json key = {{"projectId", "nope"}, {"conversation", "main"}};
  // Stopping something that never ran is a success, even for an unknown project, and creates no
  // sessions file. The commands that need a session fail with the same message instead.
  EXPECT_EQ(f.h().text("acp_stop", key), "null");
  EXPECT_FALSE(fs::exists(f.h().config_dir() / "sessions.json"));
  for (const char* c : {"acp_cancel", "acp_steer", "acp_set_config"}) {
    // One set of arguments covers all three commands, so each finds the fields it requires and
    // fails for the missing session, not for a missing argument.
    json a = key;
    a["text"] = "x";
    a["configId"] = "x";
    a["value"] = "x";
    EXPECT_EQ(f.h().text(c, a), std::string("ERR: ") + acp::kNoSession) << c;
  }
}

TEST(AgentShutdown, TheAgentsGrandchildGoesWithIt) {
  AgentFixture f(json{{"grandchild", true}});
  ASSERT_TRUE(f.start().ok());
  auto g = pids_logged(f, "grandchild");
  ASSERT_EQ(g.size(), 1u);
  // Checked alive first, so that finding it gone afterwards proves the stop ended it.
  EXPECT_TRUE(proc::process_alive(g[0]));
  ASSERT_TRUE(f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
  EXPECT_TRUE(gone_soon(g[0]));
  EXPECT_TRUE(gone_soon(pids_logged(f, "start")[0]));
}

TEST(AgentShutdown, ExitEndsEveryLiveConversation) {
  std::vector<pid_t> all;
  {
    AgentFixture f(json{{"grandchild", true}});
    for (const char* c : {"main", "c1", "c2"}) ASSERT_TRUE(f.start(c).ok());
    for (const char* k : {"start", "grandchild"})
      for (pid_t p : pids_logged(f, k)) all.push_back(p);
    // Three conversations, each with an agent and its grandchild, give six processes. A lower
    // count would mean that the check at the end covers less than it claims.
    ASSERT_EQ(all.size(), 6u);
    acp::shutdown_all_agents(f.state());
    EXPECT_TRUE(f.state().connections.empty());
    // Each conversation announces its own closing, even when all are ended together.
    EXPECT_EQ(f.h().shell.events_named("acp://closed").size(), 3u);
  }
  // There is no grace period here: by the time the fixture is gone, every process must have ended
  // already.
  for (pid_t p : all) EXPECT_FALSE(proc::process_alive(p)) << p;
}

TEST(AgentShutdown, ASigkilledProgramTakesEveryAgentsTreeWithIt) {
  // The program runs apart (it is the one killed), with three conversations whose agents each
  // leave a grandchild in a session of its own.
  AgentFixture f(json{{"grandchild", "detached"}});
  // The host program gets its own copy of the scripted agent, apart from the fixture's resources,
  // and is given this folder as an argument.
  fs::path resources = f.h().env.dir.path / "host-resources";
  AgentFixture::install_agent(resources);
  proc::SpawnSpec spec;
  spec.program = PM_PROC_HOST;
  // The first element repeats the program's name, as argv requires; the host's own arguments
  // follow it.
  spec.argv = {PM_PROC_HOST, f.p.root.string(), "agent", resources.string()};
  auto host = proc::spawn(spec);
  ASSERT_TRUE(host.ok()) << host.error();
  std::string line;
  {
    proc::LineReader reader(host->out.release());
    // Blocks until the host prints a line, which it does once its conversations are up. An early
    // exit closes the pipe and leaves the line empty, so the test fails instead of hanging.
    reader.next(line);
  }
  if (line.rfind("ready ", 0) != 0) {
    ::kill(host->pid, SIGKILL);
    // The host is killed before its error output is read, so that the loop can reach the end of
    // the pipe. What it printed becomes part of the failure message.
    proc::LineReader err(host->err.release());
    std::string why, l;
    while (err.next(l)) why += l + "\n";
    proc::wait_child(host->pid);
    FAIL() << line << why;
  }
  auto agents = pids_logged(f, "start");
  auto grandchildren = pids_logged(f, "grandchild");
  ASSERT_EQ(agents.size(), 3u);
  ASSERT_EQ(grandchildren.size(), 3u);
  // All must be running before the kill, or their absence afterwards would prove nothing.
  for (pid_t p : grandchildren) ASSERT_TRUE(proc::process_alive(p)) << p;

  ::kill(host->pid, SIGKILL);
  // SIGKILL cannot be caught, so the host had no chance to clean up. Waiting for it collects the
  // dead child, and whatever ends the agents from here on works without the host.
  proc::wait_child(host->pid);
  for (pid_t p : agents) EXPECT_TRUE(gone_soon(p, 5000)) << p;
  for (pid_t p : grandchildren) EXPECT_TRUE(gone_soon(p, 5000)) << p;
}

// Talks to the real adapter by hand, without a conversation, to show that it runs and agrees on
// the protocol version. It is skipped where the adapter is not installed.
TEST(AgentAdapter, TheShippedAdapterAnswersInitialize) {
  fs::path base = PM_SOURCE_DIR;
  if (!fs::exists(adapter_script_under(base))) GTEST_SKIP() << "scripts/install.sh has not installed vendor/";
  AgentFixture f;
  // Removes the scripted adapter, so the launch has to fall back to dev_adapter_base and the real
  // one.
  fs::remove_all(*f.h().app->resource_folder() / "vendor");
  auto s = f.state().settings();
  s.dev_adapter_base = base;
  s.request_wait = std::chrono::milliseconds(60000);
  f.state().set_settings(s);
  // The process is started directly and not listed as a connection, so this test has to end it
  // itself.
  auto launched = acp::launch_adapter(*f.h().app, s, acp::Profile::OneShot, f.p.root);
  ASSERT_TRUE(launched.ok()) << launched.error();
  acp::Channel ch(std::move(launched->in));
  ASSERT_TRUE(
      ch.in
          .write_message(json{{"id", 1},
                              {"jsonrpc", "2.0"},
                              {"method", "initialize"},
                              {"params",
                               {{"clientCapabilities",
                                 {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", false}}},
                                {"protocolVersion", 1}}}})
          .ok());
  proc::LineReader reader(launched->out.release());
  std::string line;
  std::optional<json> reply;
  // The adapter may print other lines first, so the loop reads on until the reply with id 1.
  // Parsing without exceptions skips lines that are not JSON, and the end of the output stops the
  // loop.
  while (!reply && reader.next(line)) {
    json m = json::parse(line, nullptr, false);
    if (!m.is_discarded() && m.contains("id") && m["id"] == 1) reply = m;
  }
  ch.in.close();
  // The process tree is ended before the checks, since a failed ASSERT returns at once and would
  // leave it running.
  kill_tree(launched->pid);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->contains("result")) << reply->dump();
  EXPECT_EQ((*reply)["result"]["protocolVersion"], 1);
}

// The back end stores a turn only when no page is there to: the page that took the
// conversation on (its window still showing the project, the same page) stores it itself.
TEST(AgentTurn, AnEndedTurnIsStoredHereOnlyWhenNoPageHoldsTheConversation) {
  // Walks one conversation through four states: held by a page, its page reloaded, taken up again,
  // and its window closed. The stored transcript shows after each who was expected to save the
  // turn.
  AgentFixture f;
  std::string label = "project:" + f.id();
  json read = {{"projectId", f.id()}, {"conversation", "main"}};
  // Sends one prompt as if from the given window and waits for its end. An ASSERT failing in here
  // leaves only the lambda; the test itself goes on.
  auto turn_from = [&](const std::string& window, const std::string& text) {
    f.h().shell.clear_events();
    ASSERT_TRUE(f.h()
                    .call("acp_prompt",
                          {{"projectId", f.id()}, {"conversation", "main"}, {"text", text}, {"bare", true}}, window)
                    .ok());
    ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  };
  f.h().shell.windows[label] = WindowSpec{};
  ASSERT_TRUE(f.h().call("acp_start", {{"projectId", f.id()}, {"conversation", "main"}}, label).ok());
  turn_from(label, "@chunk held");
  // The window that started the conversation still shows the same page, so saving is left to it
  // and nothing is stored here.
  EXPECT_EQ(f.h().text("transcript_read", read), "[]");
  // The window reloaded mid-way: the new page has not taken the conversation on.
  f.h().shell.page_loads[label] = 1;
  turn_from("preview:1", "@tool Read\n@chunk after the reload");
  auto stored = json::parse(f.h().text("transcript_read", read));
  // The user's message, the tool call and the answer make three entries. The earlier "held" turn
  // is not added afterwards.
  ASSERT_EQ(stored.size(), 3u) << stored.dump();
  EXPECT_EQ(stored[0], (json{{"kind", "user"}, {"text", "@tool Read\n@chunk after the reload"}}));
  EXPECT_EQ(stored[1]["kind"], "tool");
  EXPECT_EQ(stored[2], (json{{"kind", "agent"}, {"text", "after the reload"}}));
  // The new page takes it up (it asks for the running turn): its turns are its own again.
  ASSERT_TRUE(f.h().call("acp_turn", read, label).ok());
  turn_from(label, "@chunk mine");
  // Still three: asking for the running turn was enough for the new page to take the conversation
  // on, so its turn is not stored here.
  EXPECT_EQ(json::parse(f.h().text("transcript_read", read)).size(), 3u);
  // The window closed: nobody holds it.
  f.h().shell.windows.erase(label);
  turn_from(label, "@chunk alone");
  // The prompt still names the closed window, but a label without an open window holds nothing, so
  // the turn is stored.
  EXPECT_EQ(json::parse(f.h().text("transcript_read", read)).back(), (json{{"kind", "agent"}, {"text", "alone"}}));
}
