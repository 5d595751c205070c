#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "harness.hpp"
#include "proc_util.hpp"
#include "processes/runs.hpp"
#include "processes/services.hpp"

using namespace pm;
using namespace pm::test;

namespace {

struct Runs : TestProject {
  using TestProject::TestProject;
  // Fills in what the command requires, so a test can leave `name` out and get the name derived
  // from the command line. It overwrites `projectId`, which is why tests of a wrong project or a
  // missing name call the harness directly.
  Result<ojson> run(json args) {
    args["projectId"] = id;
    if (!args.contains("name")) args["name"] = "";
    return h.call("run_start", args);
  }
  json list() { return json::parse(h.text("runs_list", {{"projectId", id}})); }
  // The "runs://ended" event of a run, once it came.
  std::optional<ojson> run_ended(const std::string& run_id, int timeout_ms = 5000) {
    std::optional<ojson> found;
    // Polls the recorded events because the end comes from outside the test's own thread. On a
    // timeout the optional stays empty, so callers assert on it before reading the payload.
    eventually(
        [&] {
          for (const auto& e : h.shell.events_named("runs://ended"))
            if (e.payload["id"] == run_id) found = e.payload;
          return found.has_value();
        },
        timeout_ms);
    return found;
  }
};

}  // namespace

TEST(Runs, WithoutWaitingTheEndIsToldWithNotify) {
  Harness h;
  Runs p(h);
  auto r = p.run({{"command", "  echo hi; exit 3 "}, {"conversation", "c1"}});
  ASSERT_TRUE(r.ok()) << r.error();
  std::string id = (*r)["id"];
  // The name is the first three words of the trimmed command: `echo`, `hi;` and `exit`, leaving
  // out the `3`. The code is null here because the start does not wait, even though this command
  // ends almost at once.
  EXPECT_EQ(r->dump(), R"({"id":")" + id + R"(","name":"echo hi; exit","finished":false,"code":null})");
  EXPECT_THAT(id, testing::MatchesRegex("run-[0-9]{13}"));
  auto started = h.shell.events_named("runs://started");
  ASSERT_EQ(started.size(), 1u);
  // Event payloads compare with their keys in alphabetical order, unlike the answer above, which
  // keeps the record's own order.
  EXPECT_EQ(started[0].payload.dump(),
            R"({"conversation":"c1","id":")" + id + R"(","name":"echo hi; exit","projectId":")" + p.id + R"("})");
  auto ended = p.run_ended(id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->dump(), R"({"code":3,"conversation":"c1","id":")" + id +
                               R"(","name":"echo hi; exit","notify":true,"projectId":")" + p.id + R"("})");
  EXPECT_EQ(p.logs_of(id).front(), "hi");  // captured like a service, under its id
  EXPECT_TRUE(fs::exists(p.logs() / (id + ".log")));
}

TEST(Runs, WaitingAnswersTheCodeOrTimesOut) {
  Harness h;
  Runs p(h);
  auto r = p.run({{"command", "exit 3"}, {"wait", true}, {"name", " build  "}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["finished"], true);
  EXPECT_EQ((*r)["code"], 3);
  EXPECT_EQ((*r)["name"], "build");
  auto ended = p.run_ended((*r)["id"].get<std::string>());
  ASSERT_TRUE(ended);
  // The waiting caller already has the code from the answer, so the event must not ask for a
  // second notice.
  EXPECT_EQ((*ended)["notify"], false);

  // The 100 ms wait gives up long before the one-second sleep ends. A timeout ends the wait and
  // not the run, so the caller gets a null code and the later event carries `notify` true.
  r = p.run({{"command", "sleep 1"}, {"wait", true}, {"timeoutMs", 100u}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["finished"], false);
  EXPECT_TRUE((*r)["code"].is_null());
  ended = p.run_ended((*r)["id"].get<std::string>());
  ASSERT_TRUE(ended);  // the run went on to its end
  EXPECT_EQ((*ended)["notify"], true);
  EXPECT_EQ((*ended)["code"], 0);

  // Stopped from the workbench while waited for: code -1, and no longer listed.
  auto waiting = std::async(std::launch::async, [&] { return p.run({{"command", "sleep 30"}, {"wait", true}}); });
  ASSERT_TRUE(eventually([&] { return p.list().size() == 3; }));  // the running one, the two finished
  std::string id = p.list()[0]["id"];
  EXPECT_EQ(p.list()[0]["running"], true);
  // The stop needs the id while the start is still blocked in the other thread, so it is taken
  // from the list, where the running entry comes first.
  p.stop(id);
  auto w = waiting.get();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)["finished"], true);
  EXPECT_EQ((*w)["code"], -1);
  ended = p.run_ended(id);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["code"], -1);
  for (const auto& rec : p.list()) EXPECT_NE(rec["id"], id);
}

TEST(Runs, ListShowsRunningNewestFirstThenThreeFinished) {
  Harness h;
  Runs p(h), other(h, "other");
  std::vector<std::string> finished;
  // Waiting for each run before starting the next fixes the order of the ids, which the list
  // relies on. Codes 0 to 4 tell the runs apart.
  for (int i = 0; i < 5; ++i) {
    auto r = p.run({{"command", "exit " + std::to_string(i)}, {"wait", true}});
    ASSERT_TRUE(r.ok());
    finished.push_back((*r)["id"].get<std::string>());
  }
  auto a = p.run({{"command", "sleep 30"}, {"name", "first"}});
  auto b = p.run({{"command", "sleep 30"}, {"name", "second"}});
  ASSERT_TRUE(a.ok() && b.ok());
  // A declared service whose id looks like a run is listed under its id.
  ASSERT_EQ(p.start(svc("run-x", "exit 9")), R"({"outcome":"started"})");
  ASSERT_TRUE(p.ended(svc("run-x", "")));
  auto list = p.list();
  // Two running and three finished. The finished places go to `run-x`, `finished[4]` and
  // `finished[3]`; the runs with codes 0, 1 and 2 fall off the end.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].dump(),
            R"({"code":null,"id":")" + (*b)["id"].get<std::string>() + R"(","name":"second","running":true})");
  EXPECT_EQ(list[1]["name"], "first");
  EXPECT_EQ(list[2]["id"], "run-x");  // "run-x" sorts above the digits
  EXPECT_EQ(list[2]["name"], "run-x");
  EXPECT_EQ(list[2]["code"], 9);
  EXPECT_EQ(list[3]["id"], finished[4]);
  EXPECT_EQ(list[4]["id"], finished[3]);
  EXPECT_EQ(list[4]["code"], 3);
  EXPECT_EQ(h.text("runs_list", {{"projectId", "unknown"}}), "[]");
  EXPECT_EQ(other.list().size(), 0u);
  // Record order of a line: id, name, running, code.
  EXPECT_EQ(h.text("runs_list", {{"projectId", p.id}}).substr(0, 8), R"([{"id":")");
}

TEST(Runs, IdsNeverCollideAndNamesArePerProject) {
  Harness h;
  Runs p(h), q(h, "q");
  // Many runs at once, in two projects: every one starts, each under its own id.
  std::vector<std::future<Result<ojson>>> starts;
  // Odd indexes go to `q` and even ones to `p`, four each. The index is captured by value because
  // the loop changes it while the tasks run.
  for (int i = 0; i < 8; ++i)
    starts.push_back(std::async(std::launch::async, [&, i] {
      return (i % 2 ? q : p).run({{"command", "sleep 5"}, {"name", "n" + std::to_string(i)}});
    }));
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto r = starts[i].get();
    ASSERT_TRUE(r.ok()) << r.error();
    std::string id = (*r)["id"];
    ids.insert(id);
    EXPECT_EQ(recorded_run_name((i % 2 ? q : p).id, id), "n" + std::to_string(i));
    EXPECT_EQ(recorded_run_name((i % 2 ? p : q).id, id), std::nullopt);
  }
  EXPECT_EQ(ids.size(), 8u);
  for (const auto& id : ids) EXPECT_THAT(id, testing::MatchesRegex("run-[0-9]{13}"));
  // The sleeps matter here: four runs per project would exceed the three finished ones a list
  // shows, so the total is 8 while they are still running.
  EXPECT_EQ(p.list().size() + q.list().size(), 8u);
  std::string a = next_run_id(), b = next_run_id();
  // Ids have a fixed width of 13 digits, so comparing them as text also compares them as numbers,
  // and a later id sorts higher.
  EXPECT_LT(a, b);

  // Built by hand to reuse one id, which `run_start` gives no way to choose.
  Service s;
  s.id = "run-0000000000001";
  s.name = "mine";
  s.command = "sleep 30";
  s.kind = Kind::Build;
  ASSERT_TRUE(run_start_blocking(h.app, s, p.id, "", std::chrono::milliseconds(0), false).ok());
  // A second start of a run id that is still running is refused by name.
  auto again = run_start_blocking(h.app, s, p.id, "", std::chrono::milliseconds(0), false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "lancement refusé : AlreadyRunning");
}

TEST(Runs, NamesAndRefusals) {
  Harness h;
  Runs p(h);
  EXPECT_EQ(run_name(" \t", "  npm run build -- --watch"), "npm run build");
  EXPECT_EQ(run_name("", "make"), "make");
  // Quotes do not hold a word together: `"/opt/my`, `tools/bin"` and `run` are the three words
  // kept.
  EXPECT_EQ(run_name("", "\"/opt/my tools/bin\" run fast now"), "\"/opt/my tools/bin\" run");
  EXPECT_EQ(run_name("", "a\u00a0b\u2003c d"), "a b c");  // Unicode white space splits words
  auto r = p.run({{"command", " \n\t "}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "commande vide");
  // A blank command is refused before anything is announced.
  EXPECT_TRUE(h.shell.events_named("runs://started").empty());
  r = p.run({{"command", "true"}, {"dir", "missing"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "folder not found: " + (p.root / "missing").string());
  r = h.call("run_start", {{"projectId", "nope"}, {"name", "x"}, {"command", "true"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unknown project: nope");
  r = h.call("run_start", {{"projectId", p.id}, {"command", "true"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid args `name` for command `run_start`: command run_start missing required key name");
}

TEST(Runs, WaiterThatCannotStartIsLoggedAndTheRunStillAnswers) {
  Harness h;
  Runs p(h);
  fail_run_waiters_for_tests(true);
  auto r = p.run({{"command", "exit 0"}, {"name", "lonely"}});
  // Switched back before the first assertion, since a failing `ASSERT` returns from the test and
  // would leave the failure on for later tests.
  fail_run_waiters_for_tests(false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["finished"], false);
  EXPECT_EQ(h.shell.events_named("runs://started").size(), 1u);
  EXPECT_NE(h.log_text().find("suivi du lancement impossible"), std::string::npos);
  // Without a waiter, its end shows in the list, not as an event.
  ASSERT_TRUE(eventually([&] { return !p.list().empty() && p.list()[0]["running"] == false; }));
  // Checked after the list shows the end; earlier, the absence of an event would prove nothing.
  EXPECT_TRUE(h.shell.events_named("runs://ended").empty());
}
