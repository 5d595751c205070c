// The MCP tools through the endpoint: services and runs on real children, questions to the
// user, parallel conversations (on a recording peer), tasks on the project's task files, and the
// preview routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "core/ports/mcp_peers.hpp"
#include "core/text.hpp"
#include "mcp/tools.hpp"
#include "mcp_tools.hpp"
#include "mcp_util.hpp"
#include "proc_util.hpp"
#include "processes/services.hpp"
#include "tasks/task.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Port 0 lets the system pick a free port, so tests never clash over a fixed one, and the printed
// line is the one place where the chosen number appears. `exec` replaces the shell, so the process
// started is node itself rather than a shell with node under it.
const std::string kNodeListener =
    "exec node -e \"require('http').createServer((q,s)=>s.end('ok')).listen(0,'127.0.0.1',function(){"
    "console.log('ready on http://localhost:'+this.address().port)})\"";

}  // namespace

// Three calls go through the SDK client to see what a real client receives, then the `call` helper
// walks the same services through refusal, logs, listing, stop and restart. The steps build on
// each other: Web stays up for the listing, and A has to run before B can be refused.
TEST_F(Tools, ServiceAndRunToolsThroughTheSdkClient) {
  // A and B name the same lock, which sets up the refusal further down. Web declares no port, so
  // the address in its verdict has to come from its own output. Chk ends by itself and is judged
  // by its exit code.
  declare(json::array({svc("web", kNodeListener, {{"name", "Web"}}),
                       svc("a", "sleep 30", {{"name", "A"}, {"locks", {"target"}}}),
                       svc("b", "sleep 30", {{"name", "B"}, {"locks", {"target"}}}),
                       svc("chk", "echo fine", {{"name", "Chk"}, {"kind", "check"}})}));
  auto report = run_sdk(
      url, json::array({
               json{{"op", "call"}, {"name", "service_start"}, {"args", {{"id", "web"}, {"wait", true}}}},
               json{{"op", "call"}, {"name", "run_start"}, {"args", {{"command", "sh -c 'exit 3'"}, {"wait", true}}}},
               json{{"op", "call"}, {"name", "service_start"}, {"args", {{"id", 5}}}},
           }));
  // A fatal report may hold no results, so the test stops here rather than index into them. The
  // results come back in the order of the operations above.
  ASSERT_FALSE(report.contains("fatal")) << report.dump();
  EXPECT_EQ(report["errors"], json::array());
  auto& results = report["results"];
  std::string ready = results[0]["text"];
  EXPECT_THAT(ready, testing::MatchesRegex("« Web » est prêt\\. Adresse : http://localhost:[0-9]+"));
  std::string failed = results[1]["text"];
  // A run given no name is titled from the start of its command: `sh -c 'exit 3'` shows as `sh -c
  // 'exit`. The exit code 3 reaches the verdict, and the last log lines follow it.
  EXPECT_EQ(failed.rfind("« sh -c 'exit » a ÉCHOUÉ (code 3).\n\nDernières lignes :\n", 0), 0u) << failed;
  // The number 5 is not turned into the text "5": an id of the wrong type reads as missing. The
  // tool's failure travels as a JSON-RPC error with code -32000, and the client adds the "MCP
  // error -32000: " prefix itself.
  EXPECT_EQ(results[2]["ok"], false);
  EXPECT_EQ(results[2]["code"], -32000);
  EXPECT_EQ(results[2]["message"], "MCP error -32000: paramètre `id` manquant");

  // B is refused while A holds the lock; A's start is set 95 s back.
  EXPECT_EQ(call("service_start", {{"id", "a"}}).text,
            "« A » lancé. Le port peut mettre du temps à répondre : vérifie avec services_list, ou rappelle avec wait: "
            "true pour un verdict.");
  {
    // The start time is in milliseconds, so taking off 95000 makes A 95 s old, and the refusal
    // counts whole minutes: 95 / 60 gives "1 min". The block gives the mutex back before the next
    // tool call looks at the running services.
    auto sup = h.app->state<Supervisor>();
    std::lock_guard lock(sup->running_m);
    sup->running[service_key(p.id, "a")].started_at -= 95000;
  }
  EXPECT_EQ(
      call("service_start", {{"id", "b"}}).text,
      "« B » n'a PAS été lancé : « A » retient la ressource « target » depuis 1 min. Attends qu'elle se libère, ou "
      "arrête « A » d'abord.");
  // A second start of a running service changes nothing and says so, pointing to the restart tool
  // instead.
  EXPECT_EQ(call("service_start", {{"id", "a"}}).text,
            "« A » tourne déjà. Rien n'a été relancé — utilise service_restart si c'est ce que tu veux.");
  EXPECT_EQ(call("service_start", {{"id", "chk"}}).text, "« Chk » a réussi (code 0).");  // a check waits by default
  // The match ignores case, so "FI" finds "fine".
  EXPECT_EQ(call("service_logs", {{"id", "chk"}, {"lines", 1}, {"match", "FI"}}).text, "fine");
  // The text searched for is trimmed and lowercased, and the reply quotes it in that form: "  NOPE
  // " becomes "nope". The 2 counts all the log's lines, one more than the command itself prints.
  EXPECT_EQ(call("service_logs", {{"id", "chk"}, {"match", "  NOPE "}}).text,
            "aucune ligne ne contient « nope » — 2 lignes en tout dans ce journal.");
  // B was refused above and has no log yet. A declared service without output and an id that is
  // not declared get different replies.
  EXPECT_EQ(call("service_logs", {{"id", "b"}}).text, "aucune sortie");
  EXPECT_EQ(call("service_logs", {{"id", "zz"}}).text, "service inconnu : zz");

  auto list = json::parse(call("services_list").text);
  // The list follows the order of declaration, which is why index 0 is Web and index 1 is A below.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["running"], true);
  EXPECT_EQ(list[0]["ready"], true);
  EXPECT_TRUE(list[0]["url"].is_string());
  // The parsed object keeps its keys sorted, so command, dir and id come first. The 37 characters
  // end on the quote that opens the id's value, so this pins the command and the empty dir.
  EXPECT_EQ(list[1].dump().substr(0, 37), R"({"command":"sleep 30","dir":"","id":")");

  EXPECT_EQ(call("service_stop", {{"id", "a"}}).text, "« A » arrêté.");
  // An id that matches nothing running still counts as stopped, and the id stands in for the name.
  EXPECT_EQ(call("service_stop", {{"id", "run-123"}}).text, "« run-123 » arrêté.");
  // B has not run yet, so a restart also serves as a first start. It succeeds because A, stopped
  // just above, no longer holds `target`.
  EXPECT_EQ(call("service_restart", {{"id", "b"}, {"wait", false}}).text, "« B » relancé.");
  // A huge wait saturates instead of overflowing: the check's verdict comes at once.
  EXPECT_EQ(call("service_start", {{"id", "chk"}, {"timeoutMs", 18446744073709551615ULL}}).text,
            "« Chk » a réussi (code 0).");
  // Without `wait` the reply comes straight after the launch and carries the run's identifier,
  // under the name given rather than the command.
  auto run = call("run_start", {{"command", "true"}, {"name", "vide"}});
  EXPECT_EQ(run.text.rfind("lancé : vide (identifiant run-", 0), 0u) << run.text;
  EXPECT_EQ(call("run_start", {{"name", "x"}}).text, "paramètre `command` manquant");
  // Web and B are the long-lived services still up at this point; the replies do not matter here.
  for (auto id : {"web", "b"}) (void)call("service_stop", {{"id", id}});
}

// Each service ends a wait in its own way: X exits before it is ready, Slow stays alive with a
// port that does not answer, and Bad is a build that fails.
TEST_F(Tools, VerdictsAfterAWait) {
  declare(json::array({svc("x", "echo boom; exit 1", {{"name", "X"}}),
                       svc("slow", "sleep 2", {{"name", "Slow"}, {"port", 1}}),
                       svc("bad", "echo no; exit 2", {{"name", "Bad"}, {"kind", "build"}})}));
  auto exited = call("service_start", {{"id", "x"}, {"wait", true}}).text;
  EXPECT_EQ(exited.rfind("« X » s'est arrêté avant d'être prêt (code 1).\n\nDernières lignes :\n", 0), 0u) << exited;
  // A limit of 0 ms asks for the verdict at once. Slow sleeps for 2 s, so it is still alive then,
  // and the reply must tell "running but silent" apart from "stopped".
  EXPECT_EQ(call("service_start", {{"id", "slow"}, {"wait", true}, {"timeoutMs", 0}})
                .text.rfind(
                    "« Slow » tourne toujours mais son port n'a pas répondu dans le délai.\n\nDernières lignes :\n", 0),
            0u);
  // A build waits by default, as a check does: no `wait` is passed, yet the exit code 2 and the
  // output are in the reply.
  EXPECT_EQ(
      call("service_start", {{"id", "bad"}}).text.rfind("« Bad » a échoué (code 2).\n\nDernières lignes :\nno", 0), 0u);
  // 1500.5 ms reads as absent: the wait outlasts the 2 s service.
  auto restarted = call("service_restart", {{"id", "slow"}, {"timeoutMs", 1500.5}, {"wait", "no"}});
  // The text "no" is not taken for false either: a verdict follows "relancé", so the restart did
  // wait. Had 1500.5 been used as the limit, the wait would have ended after 1.5 s with the
  // service still running, and the reply would have been the one about the port.
  EXPECT_EQ(restarted.text.rfind("« Slow » relancé. « Slow » s'est arrêté avant d'être prêt (code 0).", 0), 0u)
      << restarted.text;
  (void)call("service_stop", {{"id", "slow"}});
}

// The services file is read before the tool's name is looked at, so even a tool that does not
// exist gives the same error. The question must not reach the page either, hence the check that no
// event went out.
TEST_F(Tools, AnUnreadableServicesFileFailsEveryTool) {
  write_file(p.root / ".pellow-marsk" / "services.json", "{not json");
  auto r = call("ask", {{"question", "Q"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("services.json is unreadable: ", 0), 0u) << r.text;
  EXPECT_EQ(call("nope").text, r.text);
  EXPECT_TRUE(h.shell.events_named("acp://ask").empty());
}

TEST_F(Tools, AskWaitsForTheAnswerOfThePage) {
  // The call blocks until someone answers, so it runs on another thread while this one plays the
  // page.
  auto pending = std::async(std::launch::async, [&] { return call("ask", {{"question", "Q"}}); });
  ASSERT_TRUE(h.shell.wait_for_event("acp://ask"));
  auto event = h.shell.events_named("acp://ask").front();
  // The first question gets askId 1, and the page needs that number to send the answer back.
  // Options that were not given go out as an empty array, not as null.
  EXPECT_EQ(event.payload.dump(),
            R"({"askId":1,"conversation":"c1","options":[],"projectId":")" + p.id + R"(","question":"Q"})");
  // `free` in the reply follows from `picked`: with an index the answer counts as a choice and
  // `free` is false; with null, as in the second question, it is true.
  EXPECT_EQ(h.text("ask_answer", {{"askId", 1}, {"answer", "Non"}, {"picked", 1}}), "null");
  auto reply = pending.get();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.text, R"({"answer":"Non","free":false,"picked":1})");
  EXPECT_EQ(h.text("ask_answer", {{"askId", 1}, {"answer", "Oui"}}), "null");  // nothing waits: ignored

  // A typed answer; the options go out as the agent gave them.
  h.shell.clear_events();
  // The recorded events were cleared first, otherwise the wait below could be met by the first
  // question. Reusing the future is fine because `get` has already taken its result.
  pending = std::async(std::launch::async, [&] {
    return call("ask", {{"question", "R"}, {"options", {"a", {{"label", "b"}}}}});
  });
  ASSERT_TRUE(h.shell.wait_for_event("acp://ask"));
  EXPECT_EQ(h.shell.events_named("acp://ask").front().payload["options"].dump(), R"(["a",{"label":"b"}])");
  (void)h.call("ask_answer", {{"askId", 2}, {"answer", "dit \"ça\"\nvoilà"}, {"picked", nullptr}});
  EXPECT_EQ(pending.get().text, R"({"answer":"dit \"ça\"\nvoilà","free":true,"picked":null})");

  // The limit is lowered only now, so that it cannot cut short the two questions answered above.
  // Nobody answers this one, and the call returns by itself after 300 ms.
  server->ask_limit = std::chrono::milliseconds(300);
  auto late = call("ask", {{"question", "S"}});
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.text, "pas de réponse — la question est restée sans suite.");
  EXPECT_EQ(call("ask").text, "paramètre `question` manquant");
  // A question that timed out must also leave the table, as an answered one does. The mutex is
  // taken because the entries are shared with the threads that serve the calls.
  std::lock_guard lock(server->asks_m);
  EXPECT_TRUE(server->pending_asks.empty());
}

// Three ways for a client to go are tried: its connection closes, it sends a cancel notification,
// or the SDK aborts the call. After each one the question must be gone.
TEST_F(Tools, AQuestionEndsWithItsClient) {
  // Taken before any test connection is opened, so that later counts can show that no connection
  // was left behind.
  auto baseline = server->http->live_connections();
  {  // the connection drops
    RawConn c(port);
    c.send(http_request("POST", path, port,
                        R"({"id":1,"method":"tools/call","params":{"name":"ask","arguments":{"question":"Q"}}})"));
    ASSERT_TRUE(h.shell.wait_for_event("acp://ask"));
  }
  // The close is noticed some time after the socket goes, so the state is polled. The predicate
  // takes the mutex afresh on each try, which lets the server remove the entry in between.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(server->asks_m);
    return server->pending_asks.empty() && server->http->live_connections() == baseline;
  }));

  {  // the session cancels the call by its request id
    RawConn c(port);
    c.send(http_request("POST", path, port,
                        R"({"id":"k","method":"tools/call","params":{"name":"ask","arguments":{"question":"Q"}}})"));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(server->asks_m);
      return server->pending_asks.size() == 1;
    }));
    // Another session naming the same request id does not end it.
    auto other = url_path(register_agent_session(*server, p.id, "c2"));
    const std::string cancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"k"}})";
    // A notification is accepted with 202 whether or not it matched anything, so the status proves
    // nothing; the size of the table does.
    EXPECT_EQ(post(port, other, cancel).status, 202);
    {
      // The block releases the mutex before the next post, whose cancel has to remove an entry
      // from this same table.
      std::lock_guard lock(server->asks_m);
      EXPECT_EQ(server->pending_asks.size(), 1u);
    }
    // The same body now goes to the path of the session that asked. The path tells the sessions
    // apart, so a request id needs to be unique within one session only.
    EXPECT_EQ(post(port, path, cancel).status, 202);
    // The cancelled call still gets a reply on its own open connection, with its id returned as
    // the text "k".
    auto r = c.read_reply();
    EXPECT_EQ(
        r.body,
        R"({"error":{"code":-32000,"message":"pas de réponse — la question est restée sans suite."},"id":"k","jsonrpc":"2.0"})");
  }

  // The SDK client gives up on its own call.
  auto report = run_sdk(
      url, json::array({json{{"op", "abort"}, {"name", "ask"}, {"args", {{"question", "Q"}}}, {"afterMs", 500}}}));
  ASSERT_FALSE(report.contains("fatal")) << report.dump();
  EXPECT_EQ(report["results"][0]["ok"], false);
  // Leaving the SDK side is not enough: the aborted call must also clear the question and its
  // connection on the server, which happens a little later.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(server->asks_m);
    return server->pending_asks.empty() && server->http->live_connections() == baseline;
  }));
  // A later answer to any of them changes nothing.
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(h.text("ask_answer", {{"askId", id}, {"answer", "x"}}), "null");
}

namespace {

// Recording stand-ins for the agent client and the preview windows.
struct FakePeers : ForkPeer, PreviewPeer {
  // Each override below takes this mutex, and the preview tests take it before they read `opened`
  // or `titled`.
  std::mutex m;
  // Empty means that the calling conversation is not itself a fork; any other value makes the fork
  // tool refuse.
  std::string parent_of_caller;
  // When set, prepare_session fails with this text; when empty, it succeeds.
  std::optional<std::string> prepare_error;
  std::vector<std::string> forks;  // "<project>/<source>/<title>"
  std::vector<json> opened;
  std::vector<json> titled;

  std::string parent_of(const AppHandle&, const std::string&, const std::string&) override {
    std::lock_guard lock(m);
    return parent_of_caller;
  }
  Result<ForkChild> create_child(const AppHandle&, const std::string& project, const std::string& source,
                                 const std::string& title) override {
    std::lock_guard lock(m);
    forks.push_back(project + "/" + source + "/" + title);
    // The id comes from the count after the push, so the first fork is "f1" and the second "f2".
    // The child's title is trimmed, while `forks` keeps the title as it was passed in.
    return ForkChild{"f" + std::to_string(forks.size()), trim(title)};
  }
  Result<void> prepare_session(const AppHandle&, const std::string&, const std::string&, const std::string&) override {
    std::lock_guard lock(m);
    if (prepare_error) return Err(*prepare_error);
    return {};
  }
  void open_tab(const AppHandle&, const std::string& label, const std::string& url, const std::string& project,
                const std::optional<std::string>& tab, bool focus) override {
    std::lock_guard lock(m);
    // A missing tab is stored as null, so a test can tell it from an empty name.
    opened.push_back(json{{"label", label},
                          {"url", url},
                          {"project", project},
                          {"tab", tab ? json(*tab) : json(nullptr)},
                          {"focus", focus}});
  }
  void set_tab_title(const AppHandle&, const std::string& label, const std::string& tab,
                     const std::string& title) override {
    std::lock_guard lock(m);
    titled.push_back(json{{"label", label}, {"tab", tab}, {"title", title}});
  }
};

// The stand-ins take the place of the program's own ports, as the set-up registered them; the
// task tools work on the project's real task files.
struct Peered : Tools {
  // One object serves both ports, so a test sets and reads everything in one place. It is declared
  // before `fake`, which binds to it: members are initialised in the order of declaration.
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
  FakePeers& fake = *peers;
  void SetUp() override {
    h.app->manage<ForkPeer>(peers);
    h.app->manage<PreviewPeer>(peers);
  }
  // A task file of the project, as the board writes it.
  void seed_task(const std::string& id, const std::string& title, TaskState state, const std::string& updated) {
    Task t;
    // Just the fields the tests look at are filled in; the rest keep their defaults, which is why
    // "born" and "parent" are empty in the listing.
    t.id = id, t.title = title, t.state = state, t.updated = updated;
    // A failed ASSERT leaves this helper only, and the calling test goes on. The helper returns
    // void because the macro requires it.
    ASSERT_TRUE(render_task_file(h.store(), p.id, t).ok());
  }
  // The id of the project's task of that title (the store names it from the clock).
  std::string task_id_titled(const std::string& title) {
    // The first match wins, so titles must be unique within a test. With no match the result is
    // "", and the comparison with the tool's reply then fails.
    for (const auto& t : list_tasks(h.store(), p.id))
      if (t.title == title) return t.id;
    return "";
  }
};

}  // namespace

// The refusals come first, one condition at a time, then a fork that inherits the context, then
// one that does not.
TEST_F(Peered, ForkOpensAParallelConversation) {
  set_tasks("on");
  // The project's setting must be "fork": "on" does not enable it and neither does "Fork", since
  // case counts, but surrounding blanks do not, so " fork\n" works.
  EXPECT_EQ(call("fork", {{"title", "t"}, {"brief", "b"}}).text,
            "les conversations parallèles ne sont pas activées sur ce projet");
  EXPECT_FALSE(fork_enabled(*h.app, p.id));
  set_tasks("Fork");
  EXPECT_FALSE(fork_enabled(*h.app, p.id));
  set_tasks(" fork\n");
  EXPECT_TRUE(fork_enabled(*h.app, p.id));
  EXPECT_FALSE(fork_enabled(*h.app, "unknown"));
  // A brief made of blanks reads as missing, yet the blanks in front of a real brief are kept, as
  // the event below shows.
  EXPECT_EQ(call("fork", {{"title", "t"}, {"brief", "   "}}).text, "paramètre `brief` manquant");
  EXPECT_EQ(call("fork", {{"brief", "b"}}).text, "paramètre `title` manquant");
  // A conversation that has a parent may not fork again, which keeps forks one level deep.
  fake.parent_of_caller = "p0";
  EXPECT_EQ(call("fork", {{"title", "t"}, {"brief", "b"}}).text,
            "une conversation parallèle n'en ouvre pas d'autre : fais le travail et rends ton compte rendu");
  fake.parent_of_caller = "";
  // Every refusal so far was given before create_child was called, so no child was left behind.
  EXPECT_TRUE(fake.forks.empty());

  auto ok = call("fork", {{"title", "  Sujet  "}, {"brief", "  fais-le"}});
  EXPECT_EQ(ok.text,
            "« Sujet » est ouverte à côté et démarre avec tout le contexte de ce fil. Ne l'attends pas : reprends ici, "
            "son compte rendu s'écrira dans son onglet.");
  auto event = h.shell.events_named("forks://spawned").at(0).payload;
  EXPECT_EQ(event["brief"], "  fais-le");
  // The prompt is a fixed preamble of 985 bytes followed by the brief as it was given: 985 + 9 =
  // 994 for "  fais-le". Sizes are in bytes, so an accented letter in the preamble counts for two.
  EXPECT_EQ(event["prompt"].get<std::string>().size(), std::string("  fais-le").size() + 985);
  EXPECT_EQ(event["prompt"].get<std::string>().substr(985), "  fais-le");
  // The session list knows this prompt for a fork's: it shows the brief alone.
  auto known = json::parse(read_file(fs::path(PM_TEST_FIXTURES) / "sessions" / "program_prompts.json"));
  // The row in the fixture must equal the prompt word for word. Changing the preamble means
  // changing this fixture and the 985 above as well.
  auto fork_row = std::find_if(known.begin(), known.end(), [](const json& r) { return r["from"] == "fork"; });
  ASSERT_NE(fork_row, known.end());
  EXPECT_EQ(event["prompt"].get<std::string>(), (*fork_row)["sent"].get<std::string>());
  // The 50 characters stop inside the project's key, ahead of its value. They show that the parent
  // is the calling conversation, c1.
  EXPECT_EQ(event.dump().substr(0, 50), R"({"brief":"  fais-le","id":"f1","parent":"c1","proj)");
  EXPECT_EQ(event["title"], "Sujet");

  // Failing to hand over the context does not cancel the fork. The tool's wording changes to warn
  // that the child knows the brief alone, and the cause goes to the log.
  fake.prepare_error = "the conversation being forked has no agent open";
  auto lone = call("fork", {{"title", "X"}, {"brief", "b"}});
  EXPECT_EQ(
      lone.text,
      "« X » est ouverte à côté, mais le contexte de ce fil n'a PAS pu lui être transmis : elle ne connaît que le "
      "brief. Ne l'attends pas — et si le brief supposait ce qu'on s'est dit ici, dis-le à l'humain, c'est lui qui "
      "pourra la remettre sur les rails.");
  EXPECT_NE(h.log_text().find("[fork] contexte non hérité (the conversation being forked has no agent open) : "
                              "démarrage sur le brief seul"),
            std::string::npos);
  // The fork without context was announced to the page too, so both children open.
  EXPECT_EQ(h.shell.events_named("forks://spawned").size(), 2u);
}

TEST_F(Peered, TaskToolsGoThroughTheStore) {
  seed_task("1", "Un", TaskState::Terminee, "2026-01-01T00:00:01");
  seed_task("2", "Deux", TaskState::EnAttente, "2026-01-01T00:00:02");
  // `open` leaves out finished tasks, so of the two seeded here only "Deux" remains.
  auto list = json::parse(call("tasks_list", {{"open", true}}).text);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dump(),
            R"({"born":"","id":"2","parent":"","state":"en_attente","title":"Deux","updated":"2026-01-01T00:00:02"})");
  // As a filter, an unknown state matches nothing and gives an empty list; task_set_state below
  // refuses the same word.
  EXPECT_EQ(call("tasks_list", {{"state", "cadrage"}}).text, "[]");
  // The text "yes" is not a boolean and is ignored, so both tasks come back.
  EXPECT_EQ(json::parse(call("tasks_list", {{"open", "yes"}}).text).size(), 2u);
  EXPECT_EQ(call("task_get", {{"id", "2"}}).text.substr(0, 20), "{\n  \"id\": \"2\",\n  \"ti");

  // Both arguments are missing, and the state is the one reported.
  EXPECT_EQ(call("task_set_state", json::object()).text, "paramètre `state` manquant");
  EXPECT_EQ(call("task_set_state", {{"id", "2"}, {"state", "cadrage"}}).text,
            "état inconnu : « cadrage ». Les seuls valides sont en_attente, en_cours, a_valider, terminee, echouee, "
            "bloquee.");
  EXPECT_EQ(call("task_get", {{"id", "../../x"}}).text, "cannot read: No such file or directory");
  // The title keeps its first line only, "Trois". The origin " 9 " is trimmed to "9" and matches
  // no task; the task is created all the same, and the reply says that the link was dropped.
  auto third = call("task_create", {{"title", "Trois\nsuite"}, {"born", " 9 "}}).text;
  EXPECT_EQ(third, "Tâche créée : " + task_id_titled("Trois") +
                       " — « Trois », en_attente. En revanche l'origine « 9 » n'a PAS été retenue : identifiant "
                       "inconnu, ou c'est déjà le parent. Le lien n'existe pas — vérifie l'identifiant avec "
                       "tasks_list si tu y tiens.");
  // An origin made of blanks counts as not given, so the reply carries no warning.
  auto fourth = call("task_create", {{"title", "Quatre"}, {"born", "  "}}).text;
  EXPECT_EQ(fourth, "Tâche créée : " + task_id_titled("Quatre") + " — « Quatre », en_attente.");
  // The number 1 is not text and is left out, so four entries give 3 points to check. Recording a
  // result also moves the task to a_valider.
  EXPECT_EQ(call("task_set_result", {{"id", "2"}, {"result", "fait"}, {"checks", {"a", 1, "b", "c"}}}).text,
            "2 passe en a_valider, 3 point(s) à vérifier.");
  EXPECT_EQ(call("task_set_result", {{"id", "2"}}).text, "paramètre `result` manquant");

  // Nobody takes the task: about two seconds, then the refusal.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      call("task_start", {{"id", "2"}}).text,
      "2 n'a PAS été lancée : aucune fenêtre d'atelier ouverte sur ce projet ne l'a prise. Elle reste en attente.");
  // The bound sits 100 ms under the two seconds, to allow for timing slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  // Offered to the windows with a token that one of them claims.
  auto offered = h.shell.events_named("tasks://start").at(0).payload;
  EXPECT_EQ(offered["id"], "2");
  EXPECT_EQ(offered["projectId"], p.id);
  EXPECT_TRUE(offered["offer"].is_string());
  // With the three fields checked above, this shows that the offer carries nothing else.
  EXPECT_EQ(offered.size(), 3u);

  // A window takes it, as the page does on "tasks://start".
  h.shell.clear_events();
  auto pending = std::async(std::launch::async, [&] { return call("task_start", {{"id", "2"}}); });
  ASSERT_TRUE(h.shell.wait_for_event("tasks://start"));
  // The tool sees the launch through the task's state: this test moves it to en_cours without
  // claiming the offer, and the call still reports success. A reply that starts with "{" is an
  // object rather than an error text.
  ASSERT_EQ(h.text("task_set_state", {{"projectId", p.id}, {"id", "2"}, {"state", "en_cours"}, {"stamp", now_stamp()}})
                .rfind("{", 0),
            0u);
  EXPECT_EQ(pending.get().text, "2 est lancée — « Deux ». Son exécution se suit dans l'atelier.");
  // With task 2 in en_cours, both starts are refused: itself because it runs already, and task 1
  // because a project runs one task at a time.
  EXPECT_EQ(call("task_start", {{"id", "2"}}).text, "2 tourne déjà.");
  EXPECT_EQ(call("task_start", {{"id", "1"}}).text,
            "« Deux » tourne déjà — une exécution à la fois. 1 reste en attente.");
}

TEST_F(Peered, PreviewRoutesCarryAnnotationsAndTabs) {
  const auto& pass = server->preview_pass;
  // This is the content type a browser gives to a plain string body, and it lets a page post to
  // another origin without a preflight request.
  const std::string text_ct = "Content-Type: text/plain;charset=UTF-8";
  const std::string stop = R"({"project":"p","tab":"t","phase":"stop"})";
  auto r = post(port, "/annotate/" + pass, stop, {text_ct});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Content-Length"), std::nullopt);
  // The event carries the posted JSON with its keys in the order they were sent: project, tab,
  // phase.
  EXPECT_EQ(h.shell.events_named("preview://annotate").at(0).payload.dump(), stop);
  // A query after the pass is ignored, and any JSON value will do as a body, even a bare number. A
  // further path segment and the JSON content type are accepted as well, in the post below.
  EXPECT_EQ(post(port, "/annotate/" + pass + "?v=1", "3", {text_ct}).status, 204);
  EXPECT_EQ(h.shell.events_named("preview://annotate").at(1).payload.dump(), "3");
  EXPECT_EQ(post(port, "/annotate/" + pass + "/more", "{}", {"Content-Type: application/json"}).status, 204);

  std::string upper = pass;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string changed = pass;
  // The replacement differs from the original whatever the first character is: "a" becomes "b",
  // anything else becomes "a".
  changed[0] = changed[0] == 'a' ? 'b' : 'a';
  // The pass must match in full: other case, one character changed, one too many, one too few or
  // none at all are refused, and so is a route that merely starts with the right name.
  for (std::string target :
       {"/annotate/" + upper, "/annotate/" + changed, "/annotate/" + pass + "0", "/annotate/" + pass.substr(1),
        std::string("/annotate"), std::string("/annotate/"), "/annotatex/" + pass})
    EXPECT_EQ(post(port, target, stop, {text_ct}).status, 403) << target;
  EXPECT_NE(h.log_text().find("[mcp] /annotate sans laissez-passer valable — ignoré"), std::string::npos);
  EXPECT_EQ(post(port, "/annotate/" + pass, stop, {}).status, 403);
  EXPECT_EQ(post(port, "/annotate/" + pass, stop, {"Content-Type: text/html"}).status, 403);
  EXPECT_NE(h.log_text().find("[mcp] /annotate : type de contenu refusé"), std::string::npos);
  auto before = h.log_text();
  EXPECT_EQ(post(port, "/annotate/" + pass, "not json", {text_ct}).status, 403);
  // One byte over the limit is enough for a refusal.
  EXPECT_EQ(post(port, "/annotate/" + pass, std::string(kPreviewBodyLimit + 1, ' '), {text_ct}).status, 403);
  // Three is the number of posts accepted so far; the refused ones sent no event.
  EXPECT_EQ(h.shell.events_named("preview://annotate").size(), 3u);
  // Preview pages come from any origin; their Origin header is fine here.
  EXPECT_EQ(post(port, "/annotate/" + pass, "{}", {text_ct, "Origin: http://localhost:5173"}).status, 204);

  auto open = [&](const json& body) { return post(port, "/open/" + pass, body.dump(), {text_ct}).status; };
  EXPECT_EQ(open({{"project", "a-b_c"}, {"tab", "t1"}, {"url", "https://x.test/"}}), 204);
  // Without a tab the window gets null, and `focus` is true unless the body says otherwise, as the
  // first recorded entry shows.
  EXPECT_EQ(open({{"project", "p"}, {"url", "http://y.test/"}, {"focus", false}}), 204);
  // These bodies are answered with 204 like the good ones but open nothing: the scheme must be
  // lowercase http or https, the project must not be empty, and the URL must be there as text. The
  // count of two below is what tells them apart.
  for (const auto& refused :
       {json{{"project", "p"}, {"url", "HTTPS://x.test/"}}, json{{"project", ""}, {"url", "https://x"}},
        json{{"project", "p"}}, json{{"project", "p"}, {"url", "javascript:alert(1)"}},
        json{{"project", "p"}, {"url", 5}}})
    EXPECT_EQ(open(refused), 204) << refused.dump();
  std::lock_guard lock(fake.m);
  ASSERT_EQ(fake.opened.size(), 2u);
  // The window's label is built from the project with "-" and "_" taken out: "a-b_c" gives
  // "preview-abc".
  EXPECT_EQ(fake.opened[0].dump(),
            R"({"focus":true,"label":"preview-abc","project":"a-b_c","tab":"t1","url":"https://x.test/"})");
  EXPECT_EQ(fake.opened[1].dump(),
            R"({"focus":false,"label":"preview-p","project":"p","tab":null,"url":"http://y.test/"})");
  // `fake.m` is still held during this post. That works because the wrong pass is refused before
  // open_tab, which would otherwise wait for the same mutex.
  EXPECT_EQ(post(port, "/open/" + changed, "{}", {text_ct}).status, 403);
  EXPECT_NE(h.log_text().find("[mcp] /open sans laissez-passer valable — ignoré"), std::string::npos);
}

TEST_F(Peered, APassThatLeakedCanDoLittle) {
  // Pages post through the shell; a pass known outside is held to a remark started once a
  // second and two tabs a second, in the window of the project it names only.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a fresh second
  const std::string text_ct = "Content-Type: text/plain;charset=UTF-8";
  auto to = [&](const std::string& route, const json& body) {
    return post(port, route + server->preview_pass, body.dump(), {text_ct}).status;
  };
  EXPECT_EQ(to("/annotate/", {{"project", "p"}, {"tab", "t"}, {"phase", "start"}}), 204);
  // The second start within the second gets 429, while a stop goes through right after it: a
  // remark that was begun can still be ended.
  EXPECT_EQ(to("/annotate/", {{"project", "p"}, {"tab", "t"}, {"phase", "start"}}), 429);
  EXPECT_EQ(to("/annotate/", {{"project", "p"}, {"tab", "t"}, {"phase", "stop"}}), 204);
  // Two tabs use up the second's allowance, so the third gets 429. The requests must follow each
  // other quickly, since the counts start again with the next second.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(to("/open/", {{"project", "p"}, {"url", "https://x.test/"}}), 204);
  EXPECT_EQ(to("/open/", {{"project", "p"}, {"url", "https://x.test/"}}), 429);
  std::lock_guard lock(fake.m);
  // The requests answered with 429 had no effect: two tabs were opened, and two events went out,
  // the first start and the stop.
  EXPECT_EQ(fake.opened.size(), 2u);
  EXPECT_EQ(h.shell.events_named("preview://annotate").size(), 2u);
}

TEST_F(Peered, AReadyPageTitlesItsTabInItsProjectsWindowOnly) {
  const std::string text_ct = "Content-Type: text/plain;charset=UTF-8";
  auto annotate = [&](const json& body) {
    return post(port, "/annotate/" + server->preview_pass, body.dump(), {text_ct}).status;
  };
  // The window's label is "preview-p", and the tab's name begins with it; this is what ties a tab
  // to the project's window.
  EXPECT_EQ(annotate({{"project", "p"}, {"tab", "preview-p-tab2"}, {"phase", "ready"}, {"title", "Café"}}), 204);
  EXPECT_EQ(annotate({{"project", "p"}, {"tab", "preview-p-tab3"}, {"phase", "ready"}}), 204);
  // Another window's tab, another phase, a tab that is not text: the titles stay.
  EXPECT_EQ(annotate({{"project", "p"}, {"tab", "preview-q-tab1"}, {"phase", "ready"}, {"title", "x"}}), 204);
  EXPECT_EQ(annotate({{"project", "p"}, {"tab", "preview-p-tab1"}, {"phase", "stop"}, {"title", "x"}}), 204);
  EXPECT_EQ(annotate({{"project", "p"}, {"tab", 1}, {"phase", "ready"}, {"title", "x"}}), 204);
  // All five posts are passed on to the page, including those that leave the titles alone; the
  // filter applies to the titling, not to the event.
  EXPECT_EQ(h.shell.events_named("preview://annotate").size(), 5u);
  std::lock_guard lock(fake.m);
  ASSERT_EQ(fake.titled.size(), 2u);
  EXPECT_EQ(fake.titled[0].dump(), R"({"label":"preview-p","tab":"preview-p-tab2","title":"Café"})");
  // A ready page without a title still sets one, the empty text, so the tab does not keep its
  // earlier title.
  EXPECT_EQ(fake.titled[1].dump(), R"({"label":"preview-p","tab":"preview-p-tab3","title":""})");
}

TEST_F(Tools, TaskToolsOnTheProjectsTaskStore) {
  // The title is trimmed and cut at the line break, so "  Écrire\nle reste" becomes "Écrire".
  auto created = call("task_create", {{"title", "  Écrire\nle reste"}, {"request", "tout"}});
  ASSERT_TRUE(created.ok) << created.text;
  ASSERT_THAT(created.text, testing::MatchesRegex("Tâche créée : [0-9]{14} — « Écrire », en_attente\\."));
  // The id is the 14 digits after the prefix. The prefix is measured with size() because its
  // accented letters take two bytes each.
  const std::string id = created.text.substr(std::string("Tâche créée : ").size(), 14);
  EXPECT_TRUE(fs::exists(p.root / ".pellow-marsk" / "tasks" / (id + ".md")));
  EXPECT_EQ(call("task_set_state", {{"id", id}, {"state", "cadrage"}}).text,
            "état inconnu : « cadrage ». Les seuls valides sont en_attente, en_cours, a_valider, terminee, echouee, "
            "bloquee.");
  auto missing = call("task_get", {{"id", "../../x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text.rfind("cannot read: ", 0), 0u) << missing.text;
  auto list = json::parse(call("tasks_list", {{"state", "en_attente"}}).text);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Écrire");

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      call("task_start", {{"id", id}}).text,
      id + " n'a PAS été lancée : aucune fenêtre d'atelier ouverte sur ce projet ne l'a prise. Elle reste en attente.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  // A window that answers after the tool gave up may not run it.
  EXPECT_EQ(h.text("task_start_claim", {{"offer", h.shell.events_named("tasks://start").at(0).payload["offer"]}}),
            "false");

  // A window takes it through the page's command, as on "tasks://start".
  h.shell.clear_events();
  auto pending = std::async(std::launch::async, [&] { return call("task_start", {{"id", id}}); });
  ASSERT_TRUE(h.shell.wait_for_event("tasks://start"));
  auto offered = h.shell.events_named("tasks://start").at(0).payload;
  EXPECT_EQ(offered["id"], id);
  EXPECT_EQ(offered["projectId"], p.id);
  // The first window to claim the offer runs the task; a second one is told no.
  EXPECT_EQ(h.text("task_start_claim", {{"offer", offered["offer"]}}), "true");
  // The first claim used the offer up, so the same token cannot start the task twice.
  EXPECT_EQ(h.text("task_start_claim", {{"offer", offered["offer"]}}), "false");
  ASSERT_EQ(h.text("task_set_state", {{"projectId", p.id}, {"id", id}, {"state", "en_cours"}, {"stamp", now_stamp()}})
                .rfind("{", 0),
            0u);
  EXPECT_EQ(pending.get().text, id + " est lancée — « Écrire ». Son exécution se suit dans l'atelier.");
  EXPECT_EQ(call("task_set_result", {{"id", id}, {"result", "fait"}, {"checks", {"a", "b", "c"}}}).text,
            id + " passe en a_valider, 3 point(s) à vérifier.");
}

// Port probes are shared: 64 agents asking at once about a server with an accept queue of one,
// which takes its connections slowly, all hear that it is ready; our own probes do not fill
// its queue.
TEST_F(Tools, ManyClientsListingServicesDoNotMakeASmallBacklogServerLookNotReady) {
  // The server closes each connection 50 ms after accepting it, so it takes about 20 a second. A
  // separate probe for each of the 320 calls below would need some 16 s and overflow the queue.
  // `-u` turns off Python's buffering, so the ready line arrives at once and not when a buffer
  // fills.
  const std::string server =
      "exec python3 -u -c \"import socket,time\n"
      "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(1)\n"
      "print('ready on http://localhost:%d' % s.getsockname()[1])\n"
      "while True:\n"
      "  c,_=s.accept(); time.sleep(0.05); c.close()\"";
  declare(json::array({svc("slow", server, {{"name", "Slow"}})}));
  // The service must be ready before the clients start, otherwise a "not ready" below would prove
  // nothing.
  ASSERT_EQ(call("service_start", {{"id", "slow"}, {"wait", true}}).text.rfind("« Slow » est prêt", 0), 0u);
  // Atomic because 64 threads count at once; the checks are made on the main thread after they
  // have finished.
  std::atomic<int> answers{0}, not_ready{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto reply = call("services_list");
        // Parsing without exceptions matters here: one that escaped a thread would end the whole
        // test program. Bad JSON comes back as a discarded value and is counted as a failure.
        auto list = json::parse(reply.text, nullptr, false);
        if (!reply.ok || list.is_discarded() || list.empty()) {
          ++failed;
          continue;
        }
        ++answers;
        // Anything but true counts as not ready, a missing or null value included.
        if (list[0]["ready"] != true) ++not_ready;
      }
    });
  // Joining comes before the counters are read, and a thread destroyed while still joinable would
  // end the program.
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 0);
  // 64 clients with 5 calls each make 320. The exact count shows that no call was lost, so the
  // zero below covers all of them.
  EXPECT_EQ(answers, 320);
  EXPECT_EQ(not_ready, 0);
  (void)call("service_stop", {{"id", "slow"}});
}
