// The task operations behind the agent's MCP tools: the agent's rules, concurrent creations and
// the next free id.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "board.hpp"
#include "core/ports/oneshot.hpp"
#include "harness.hpp"
#include "tasks/agent_ops.hpp"
#include "tasks/start_offers.hpp"
#include "tasks/task.hpp"
#include "tasks/tasks.hpp"

using namespace pm;
using namespace pm::test;

// One board serves the whole run, so order matters: t is created, refused bad states, then set to
// en_cours, while sub receives a result. The closing running_task check relies on both of those
// states.
TEST(AgentTasks, OperationsApplyTheAgentsRules) {
  Board b;
  auto& store = b.h.store();
  // Declares "ui" as the one known domain. From {" ui ", "x", "ui"} the creation below trims the
  // first, drops "x" and keeps the repeat, giving {"ui", "ui"}.
  write_file(b.root / ".pellow-marsk" / "domains.json", R"({"domains":[{"id":"ui","name":"Interface"}]})");
  b.create("20250101000000", "Existante");

  // The 130-character first line is cut to 120 for the title, while the request, passed as
  // nullopt, takes the whole text with its second line.
  auto t = agent_task_create(b.h.app, store, b.id, std::string(130, 'x') + "\nsuite", std::nullopt, std::nullopt,
                             std::string(" 20250101000000 "), {" ui ", "x", "ui"}, std::string(" Bug "),
                             std::string(" but "), std::string(" d "), {" f1 ", "a\nb", "  "});
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->title, std::string(120, 'x'));
  EXPECT_EQ(t->request, std::string(130, 'x') + "\nsuite");
  EXPECT_EQ(t->domain, (std::vector<std::string>{"ui", "ui"}));
  EXPECT_EQ(t->nature, "bug");
  EXPECT_EQ(t->born, "20250101000000");
  EXPECT_EQ(t->goal, "but");
  EXPECT_EQ(t->decisions, "d");
  // Frontier entries are trimmed, an inner line break becomes a space, and the blank third entry
  // is dropped.
  EXPECT_EQ(t->frontier, (std::vector<std::string>{"f1", "a b"}));
  EXPECT_EQ(t->id.size(), 14u);
  EXPECT_EQ(t->created, t->updated);

  // A blank request falls back to the title, and "bugs" is no known nature, so it is stored empty
  // instead of failing the creation.
  auto sub = agent_task_create(b.h.app, store, b.id, "Sub", std::string("  "), std::string(" P "), std::string("P"), {},
                               std::string("bugs"), std::string("but"), std::nullopt, {"f"});
  ASSERT_TRUE(sub.ok()) << sub.error();
  EXPECT_EQ(sub->parent, "P");
  EXPECT_EQ(sub->born, "");
  EXPECT_EQ(sub->goal, "");
  EXPECT_TRUE(sub->frontier.empty());
  EXPECT_EQ(sub->nature, "");
  EXPECT_EQ(sub->request, "Sub");
  // Two creations within one second keep two files.
  EXPECT_NE(sub->id, t->id);
  EXPECT_TRUE(fs::exists(b.file(t->id)));
  EXPECT_TRUE(fs::exists(b.file(sub->id)));
  EXPECT_EQ(agent_task_create(b.h.app, store, b.id, "  ", {}, {}, {}, {}, {}, {}, {}, {}).error(),
            "task with no title");

  // Kept to show that a refused state leaves the file byte for byte as it was. States are matched
  // exactly: the leading space in " en_cours" is enough to be refused, whereas the nature " Bug "
  // was trimmed and lower-cased.
  std::string before = read_file(b.file(t->id));
  for (std::string bad : {"cadrage", " en_cours", "Terminee"})
    EXPECT_EQ(agent_task_set_state(b.h.app, store, b.id, t->id, bad).error(),
              "état inconnu : « " + bad +
                  " ». Les seuls valides sont en_attente, en_cours, a_valider, terminee, echouee, bloquee.");
  EXPECT_EQ(read_file(b.file(t->id)), before);
  EXPECT_EQ(agent_task_set_state(b.h.app, store, b.id, "missing", "terminee").error(),
            "cannot read: No such file or directory");
  auto running = agent_task_set_state(b.h.app, store, b.id, t->id, "en_cours");
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->state, TaskState::EnCours);

  // Setting a result also moves the task to a_valider. The empty second check is kept, unlike a
  // blank frontier entry.
  auto res = agent_task_set_result(b.h.app, store, b.id, sub->id, " r ", std::nullopt, {"Une phrase", ""});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->result, "r");
  EXPECT_EQ(res->state, TaskState::AValider);
  ASSERT_EQ(res->checks.size(), 2u);
  EXPECT_EQ(res->checks[1].text, "");

  auto found = running_task(list_tasks(store, b.id));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, t->id);
  EXPECT_FALSE(running_task({}));
}

TEST(AgentTasks, ConcurrentCreationsEachKeepTheirFile) {
  Board b;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Ids have one-second resolution, so thirty simultaneous creations compete for the same ones.
  // The lambda copies i because the loop goes on changing it while the threads run.
  for (int i = 0; i < 30; ++i)
    threads.emplace_back([&, i] {
      auto r = agent_task_create(b.h.app, b.h.store(), b.id, "t" + std::to_string(i), {}, {}, {}, {}, {}, {}, {}, {});
      if (!r.ok()) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // count_files counts every directory entry, so exactly 30 also means that no temporary file
  // stays behind.
  EXPECT_EQ(count_files(b.dir()), 30u);
  EXPECT_EQ(b.changed(), 30u);
}

TEST(AgentTasks, NextFreeIdSkipsTakenSeconds) {
  // No Board is built here to set the time zone, so the test does it itself.
  setenv("TZ", "UTC", 1);
  tzset();
  std::set<std::string> taken = {"20261231235959", "20270101000000"};
  // 23:59:59 is taken, and one second later the date rolls over to 20270101000000, also taken, so
  // the search ends at 20270101000001.
  EXPECT_EQ(next_free_task_id("2026-12-31T23:59:59", [&](const std::string& id) { return taken.count(id) > 0; }),
            "20270101000001");
  EXPECT_EQ(next_free_task_id("2026-12-31T23:59:58", [&](const std::string& id) { return taken.count(id) > 0; }),
            "20261231235958");
}
