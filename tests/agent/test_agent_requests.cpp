// The agent's requests to the client (files, shell commands, permissions) and the session
// controls (steer, cancel, stop, reset, adopt).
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

// The nine cases go out as @call lines of one prompt, and the logged replies come back in the same
// order, so reply i is held against case i. Refused paths cover a climb with "..", a missing path,
// a folder beside the project, and links that lead out of it.
TEST(AgentRequests, FileRequestsStayInsideTheProject) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  fs::path outside = f.h().env.dir.path / "outside";
  write_file(outside / "secret.txt", "s");
  // The sibling's full path starts with the project's own path: a root "/t/p" gives "/t/p-x". A
  // check that compares only the leading characters would let it through.
  fs::path sibling = f.p.root.string() + "-x";
  write_file(sibling / "f.txt", "s");
  fs::create_directory_symlink(outside, f.p.root / "out");
  // The link's target does not exist yet, so a write that followed it would create a file outside
  // the project. The last checks look for that very file.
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
  // The loop below indexes replies by case, so a missing reply has to stop the test here.
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].call);
    json got = replies[i];
    // The id is not part of what a case describes, so it goes, along with the constant protocol
    // field, before the comparison.
    got.erase("id");
    got.erase("jsonrpc");
    EXPECT_EQ(got, cases[i].expect);
  }
  EXPECT_EQ(read_file(f.p.root / "a" / "b" / "c.txt"), "écrit");
  // An error reply alone would not show that the disk was left untouched, so both refused writes
  // are looked for at the places their links lead to.
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(outside / "missing.txt"));
  EXPECT_NE(f.h().log_text().find("[acp] lecture refusée hors du projet : ../x"), std::string::npos);
}

// Of four commands, 101 and 104 start a declared service and are answered without the person,
// while 102 and 103 are forwarded. "cd web &&  npm run   dev --port 3" still matches "npm run dev"
// despite the folder change, the extra blanks and the added argument. "npm test --watch" does not
// match the check "npm test", yet "cd x && npm test" does.
TEST(AgentRequests, ShellCommandsThatStartADeclaredServiceAreRedirected) {
  AgentFixture f;
  write_file(f.p.root / ".pellow-marsk" / "services.json",
             R"({"services":[{"id":"web","name":"Site","dir":"web","command":"npm run dev","kind":"service"},)"
             R"({"id":"t","name":"Tests","dir":".","command":"npm test","kind":"check"}]})");
  ASSERT_TRUE(f.start().ok());
  // The rejecting option comes last and has an id unlike its kind, so the reply to 101 shows that
  // the client chooses by kind and sends back the optionId.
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
  // The sleep keeps the turn open after the four requests, leaving time for the client's replies
  // to reach the adapter before the turn ends.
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
  // Request 102 was only shown to the person, and nobody has decided, so the adapter must not have
  // a reply to it yet.
  EXPECT_FALSE(f.reply_to(102));
}

TEST(AgentRequests, PermissionAnswersOnlyForwardedRequests) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  auto ask5 =
      R"(@send {"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"toolCall":{"title":"rm"},"options":[]}})";
  ASSERT_TRUE(f.prompt(std::string(ask5) + "\n@sleep 200").ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://permission"));
  // A null optionId means that the person chose nothing. The agent is then told "cancelled"
  // instead of "selected", as the reply below shows.
  json args = {{"projectId", f.id()}, {"conversation", "main"}, {"requestId", 5}, {"optionId", nullptr}};
  ASSERT_TRUE(f.h().call("acp_respond_permission", args).ok());
  // The command can return before the adapter has logged the line it received, so the log is
  // polled before the reply is read. The comma in the searched text keeps id 5 from matching an id
  // such as 51.
  ASSERT_TRUE(f.wait_log([](const std::vector<json>& l) {
    for (const auto& e : l)
      if (e.contains("in") && e["in"].get<std::string>().find(R"("id":5,)") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(f.reply_to(5)->dump(), R"({"id":5,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  auto count = f.received().size();
  // The first answer used up the pending request, so the same arguments now fail just like id 6,
  // which was never asked.
  EXPECT_EQ(f.h().text("acp_respond_permission", args), "ERR: aucune demande de permission en attente : 5");
  args["requestId"] = 6;
  EXPECT_EQ(f.h().text("acp_respond_permission", args), "ERR: aucune demande de permission en attente : 6");
  // A requestId given as a string is an error too; only the prefix is compared, which leaves the
  // wording free.
  EXPECT_EQ(f.h()
                .text("acp_respond_permission", {{"projectId", f.id()}, {"conversation", "main"}, {"requestId", "7"}})
                .substr(0, 5),
            "ERR: ");

  // An id forwarded by the previous adapter is refused by the next one.
  ASSERT_TRUE(
      f.prompt(std::string(R"(@send {"jsonrpc":"2.0","id":9,"method":"session/request_permission","params":{}})") +
               "\n@sleep 100")
          .ok());
  // The event for id 5 is still recorded, so the wait is for a count of two. The log passed to the
  // predicate is ignored: wait_log serves here only as a polling loop.
  ASSERT_TRUE(
      f.wait_log([&](const std::vector<json>&) { return f.h().shell.events_named("acp://permission").size() == 2; }));
  ASSERT_TRUE(f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
  ASSERT_TRUE(f.start().ok());
  args["requestId"] = 9;
  args["optionId"] = "ok";
  // The new adapter's received lines are counted before the stale answer and again after it: a
  // refused answer must also send nothing.
  auto before = f.received().size();
  EXPECT_EQ(f.h().text("acp_respond_permission", args), "ERR: aucune demande de permission en attente : 9");
  EXPECT_EQ(f.received().size(), before);
  (void)count;
}

// A steer holds its caller until the reply or the time limit, and a cancel sent meanwhile must not
// queue behind it. After the steer has failed, the same connection must still serve a
// configuration request.
TEST(AgentControls, SteerWaitsForItsReplyWhileCancelAnswersAtOnce) {
  AgentFixture f(json{{"_session/steering", {{"never", true}}}});
  auto s = f.state().settings();
  s.request_wait = std::chrono::milliseconds(1500);
  f.state().set_settings(s);
  ASSERT_TRUE(f.start().ok());
  json key = {{"projectId", f.id()}, {"conversation", "main"}};
  // The call blocks, so it runs on its own thread. If an assertion returns early, the future's
  // destructor still waits for that thread, before key and the fixture it refers to are destroyed.
  auto steer = std::async(std::launch::async, [&] {
    json a = key;
    a["text"] = "plus vite";
    return f.h().call("acp_steer", a);
  });
  // By now the steer is under way, with about 1300 of its 1500 ms left. A cancel that waited for
  // it would overrun the 1000 ms allowed below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.h().call("acp_cancel", key).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  auto r = steer.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the agent did not answer");
  auto steering = f.received("_session/steering");
  ASSERT_EQ(steering.size(), 1u);
  EXPECT_EQ(
      steering[0]["params"].dump(),
      R"({"_meta":{"steering":{"idleBehavior":"promptRequired"}},"prompt":[{"text":"plus vite","type":"text"}],"sessionId":"S-new-1"})");
  // The message carries no id, so it is a notification that expects no reply, and the cancel has
  // nothing to wait for.
  EXPECT_EQ(f.received("session/cancel")[0].dump(),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"S-new-1"}})");

  json c = key;
  c["configId"] = "model";
  c["value"] = "opus";
  EXPECT_EQ(f.h().text("acp_set_config", c), R"({"configOptions":[{"currentValue":"opus","id":"model"}]})");
}

// The fixture is never started and the project is unknown. Stopping is then a success that returns
// null and must not create sessions.json, whereas cancel, steer and set_config report that there
// is no session.
TEST(AgentControls, StopResetAdoptWithoutConnectionNeverFail) {
  AgentFixture f;
  json key = {{"projectId", "nope"}, {"conversation", "main"}};
  EXPECT_EQ(f.h().text("acp_stop", key), "null");
  EXPECT_FALSE(fs::exists(f.h().config_dir() / "sessions.json"));
  for (const char* c : {"acp_cancel", "acp_steer", "acp_set_config"}) {
    // One set of arguments holds the fields of all three commands, so none of them fails for a
    // missing argument instead of the missing session.
    json a = key;
    a["text"] = "x";
    a["configId"] = "x";
    a["value"] = "x";
    EXPECT_EQ(f.h().text(c, a), std::string("ERR: ") + acp::kNoSession) << c;
  }
}

// A write that ends up inside a .git folder, at the root or nested, by its own path or through a
// link, is held as a permission request. The test follows four such writes from the request to the
// decision, beside one ordinary write.
TEST(AgentRequests, WritesIntoGitFoldersWaitForThePerson) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  write_file(f.p.root / ".git" / "config", "[core]\n");
  write_file(f.p.root / "nested" / ".git" / "HEAD", "ref: refs/heads/main\n");
  fs::create_directory_symlink(f.p.root / ".git", f.p.root / "g");
  // This link is relative and does not have .git in its own name, so "docs/config" reveals its
  // target only once the link is resolved.
  fs::create_directory_symlink(".git", f.p.root / "docs");
  fs::create_directory(f.p.root / "plain");
  auto write = [](int id, const std::string& path) {
    return "@send " +
           json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "fs/write_text_file"},
                {"params", {{"path", path}, {"content", "fsmonitor = x"}}}}
               .dump() +
           "\n";
  };
  // Request 34 goes to "git" without the dot, an ordinary folder, and must pass without a
  // question. The other four are still unanswered when the turn ends.
  ASSERT_TRUE(f.prompt(write(31, ".git/config") + write(32, "g/hooks/pre-commit") +
                       write(33, (f.p.root / "nested/.git/hooks/post-checkout").string()) + write(34, "git/ok.txt") +
                       write(35, "docs/config") + "@sleep 300")
                  .ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  auto asked = f.h().shell.events_named("acp://permission");
  ASSERT_EQ(asked.size(), 4u);
  // Each names the file the write reaches, a link's target rather than the link, and the path
  // as the agent gave it when that differs.
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& e : asked) {
    // "asked" is absent when the agent's path needs no separate mention, and reads as an empty
    // string here.
    shown.emplace_back(e.payload["params"]["toolCall"]["title"].get<std::string>(), e.payload.value("asked", ""));
    EXPECT_EQ("Write " + e.payload["gitWrite"].get<std::string>(), shown.back().first);
  }
  // The order is that of requests 31, 32, 33 and 35. The absolute path of 33 is shown relative to
  // the project and does not count as differing, so only the two paths through links carry
  // "asked".
  EXPECT_EQ(shown,
            (std::vector<std::pair<std::string, std::string>>{{"Write .git/config", ""},
                                                              {"Write .git/hooks/pre-commit", "g/hooks/pre-commit"},
                                                              {"Write nested/.git/hooks/post-checkout", ""},
                                                              {"Write .git/config", "docs/config"}}));
  EXPECT_EQ(asked[0].payload["requestId"], 31);
  // Nothing written and nothing answered until the person decides; elsewhere a write goes on.
  EXPECT_EQ(read_file(f.p.root / ".git" / "config"), "[core]\n");
  EXPECT_FALSE(fs::exists(f.p.root / ".git" / "hooks" / "pre-commit"));
  EXPECT_FALSE(f.reply_to(31));
  EXPECT_EQ(read_file(f.p.root / "git" / "ok.txt"), "fsmonitor = x");

  // The link turned elsewhere meanwhile: an allowed write still goes where it was shown.
  fs::remove(f.p.root / "g");
  // Resolving "g/hooks/pre-commit" again at the time of the answer would now lead to plain/hooks.
  // The file checks below tell the two outcomes apart.
  fs::create_directory_symlink(f.p.root / "plain", f.p.root / "g");
  auto answer = [&](int id, std::optional<std::string> option) {
    json args = {{"projectId", f.id()}, {"conversation", "main"}, {"requestId", id}};
    args["optionId"] = option ? json(*option) : json(nullptr);
    return f.h().call("acp_respond_permission", args);
  };
  // In any order.
  ASSERT_TRUE(answer(35, "reject_once").ok());
  ASSERT_TRUE(answer(31, "allow_once").ok());
  ASSERT_TRUE(answer(32, "allow_once").ok());
  ASSERT_TRUE(answer(33, std::nullopt).ok());
  // Request 33 is answered last, so its line in the log is the sign that the earlier answers have
  // arrived as well; the checks below count on that.
  ASSERT_TRUE(f.wait_log([](const std::vector<json>& l) {
    for (const auto& e : l)
      if (e.contains("in") && e["in"].get<std::string>().find(R"("id":33)") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(read_file(f.p.root / ".git" / "config"), "fsmonitor = x");
  // The agent receives the result of its write, a plain null, and not a permission outcome,
  // because it never asked for permission itself.
  EXPECT_EQ(f.reply_to(31)->dump(), R"({"id":31,"jsonrpc":"2.0","result":null})");
  EXPECT_EQ(f.reply_to(35)->dump(),
            R"({"error":{"code":-32000,"message":"cannot write: refused by the user"},"id":35,"jsonrpc":"2.0"})");
  EXPECT_EQ(read_file(f.p.root / ".git" / "hooks" / "pre-commit"), "fsmonitor = x");
  EXPECT_FALSE(fs::exists(f.p.root / "plain" / "hooks"));
  EXPECT_FALSE(fs::exists(f.p.root / "nested" / ".git" / "hooks" / "post-checkout"));
  // An answer is taken once.
  EXPECT_FALSE(answer(31, "allow_once").ok());
}

// Making missing parent folders is normal for a write, but it must not bring back a project folder
// that has been moved away. One write is held for permission while the folder moves, then two more
// writes and a read follow.
TEST(AgentRequests, AGoneSessionFolderIsNeverMadeAgainByTheAgentsWrites) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  write_file(f.p.root / ".git" / "config", "[core]\n");
  ASSERT_TRUE(f.prompt(R"(@call fs/write_text_file {"path":".git/config","content":"x"})").ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://permission"));
  fs::path moved = f.p.root.string() + "-moved";
  fs::rename(f.p.root, moved);
  const std::string gone = "the project's folder is gone: " + f.p.root.string();
  // The write the person allows once the folder is gone, and the agent's next ones.
  json args = {{"projectId", f.id()}, {"conversation", "main"}, {"optionId", "allow_once"}};
  // The @call line gives no id, so the request's id has to be taken from the event.
  args["requestId"] = f.h().shell.events_named("acp://permission")[0].payload["requestId"];
  ASSERT_TRUE(f.h().call("acp_respond_permission", args).ok());
  ASSERT_TRUE(f.prompt("@call fs/write_text_file {\"path\":\"a/b.txt\",\"content\":\"x\"}\n"
                       "@call fs/write_text_file {\"path\":\"c.txt\",\"content\":\"x\"}\n"
                       "@call fs/read_text_file {\"path\":\"c.txt\"}")
                  .ok());
  // Four replies are due: one for the held write and three for the second prompt.
  ASSERT_TRUE(f.wait_log([](const std::vector<json>& l) {
    int replies = 0;
    for (const auto& e : l) replies += e.contains("reply");
    return replies >= 4;
  }));
  std::vector<std::string> errors;
  for (const auto& m : f.received_json())
    if (!m.contains("method") && m.contains("error")) errors.push_back(m["error"]["message"].get<std::string>());
  // All four fail with the same message, the read included, and it names the folder's former path.
  EXPECT_EQ(errors, std::vector<std::string>(4, gone));
  EXPECT_FALSE(fs::exists(f.p.root));
  // The allowed write must not follow the folder to its new place either.
  EXPECT_EQ(read_file(moved / ".git" / "config"), "[core]\n");
}

// The method name comes from the agent and can be of any length, so the log keeps only its first
// 200 characters.
TEST(AgentRequests, AnAgentsLongMethodNameIsLoggedCut) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  std::string method(100000, 'm');
  ASSERT_TRUE(f.prompt("@send " +
                       json{{"jsonrpc", "2.0"}, {"id", 41}, {"method", method}, {"params", json::object()}}.dump() +
                       "\n@sleep 100")
                  .ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  std::string log = f.h().log_text();
  auto at = log.find("[acp] unhandled agent method: ");
  ASSERT_NE(at, std::string::npos);
  // The text is taken up to the end of the line, so the comparison also proves that nothing
  // follows the 200 characters.
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(line, "[acp] unhandled agent method: " + std::string(200, 'm'));
}
