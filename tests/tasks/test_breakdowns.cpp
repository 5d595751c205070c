// Breakdowns and capture resolution: the agent's object read into sub-tasks, a batch with one
// sub-task per remark, and a failed write.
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

// Each canned answer goes through tasks_decompose, and Board::err turns the outcome into one
// string: "OK " and the JSON, or the error text. That lets successes and failures share a table.
TEST(Breakdown, ReadsTheAgentsObject) {
  Board b;
  auto q = std::make_shared<CannedQuery>();
  b.h.app->manage<OneShotQuery>(q);
  struct Case {
    std::string answer, want;
  } cases[] = {
      {"Voici :\n```json\n{\"tasks\":[{\"title\":\" A \",\"request\":\"r\"},{\"title\":\"B\"}]}\n```\nVoilà.",
       R"(OK [{"title":" A ","request":"r"},{"title":"B","request":""}])"},
      {"{\"tasks\":[]}", "OK []"},
      {"{}", "OK []"},
      {"rien", "unusable answer from the agent:\nrien"},
  };
  // Prose and a code fence around the object are accepted, a missing "tasks" gives an empty list,
  // and a missing request becomes "". Titles keep their spaces. An answer with no brace at all
  // gets its own error.
  for (const auto& c : cases) {
    q->answer = c.answer;
    EXPECT_EQ(b.err("tasks_decompose", {{"text", "notes"}}), c.want) << c.answer;
  }
  // All of these contain an opening brace but fail to read: a stray closing brace, a truncated
  // object, a sub-task with no title, an earlier brace in the prose, and a duplicate key. The
  // error ends with the raw answer, so nothing the agent said is lost.
  for (std::string bad : {"{\"tasks\":[]} }", "{\"tasks\":[", "{\"tasks\":[{\"request\":\"r\"}]}",
                          "dit {a} puis {\"tasks\":[]}", "{\"tasks\":[],\"tasks\":[]}"}) {
    q->answer = bad;
    std::string e = b.err("tasks_decompose", {{"text", "notes"}});
    EXPECT_TRUE(e.starts_with("unreadable breakdown (")) << e;
    EXPECT_TRUE(e.ends_with("):\n" + bad)) << e;
  }
  ASSERT_FALSE(q->seen.empty());
  // This reference points into q->seen. The next tasks_decompose call pushes to that vector and
  // may reallocate it, so the checks on req have to come before that call.
  const auto& req = q->seen.back();
  // Pins the prompt's length in bytes; an edit to its text has to update this number too.
  EXPECT_EQ(std::string(kDecomposePrompt).size(), 1340u);
  EXPECT_EQ(req.prompt, std::string(kDecomposePrompt) + "notes");
  EXPECT_TRUE(req.prompt.ends_with("Les notes :\n\nnotes"));
  EXPECT_EQ(req.label, "breakdown");
  EXPECT_EQ(req.model, "sonnet");
  EXPECT_EQ(req.timeout, std::chrono::seconds(240));
  EXPECT_EQ(req.folder, b.root.string());
  // CannedQuery returns error ahead of answer once it is set, and the command passes that text on
  // unchanged.
  q->error = "adapter not found";
  EXPECT_EQ(b.err("tasks_decompose", {{"text", ""}}), "adapter not found");
  // The count taken here shows that an unknown project is refused before the agent is queried.
  auto seen = q->seen.size();
  EXPECT_EQ(b.err("tasks_decompose", {{"text", ""}, {"projectId", "nope"}}), "unknown project: nope");
  EXPECT_EQ(q->seen.size(), seen);
}

TEST(Breakdown, WithoutAnAgentClient) {
  Board b;
  // Registers a null pointer as the query, which the command must answer with its own message.
  b.h.app->manage<OneShotQuery>(nullptr);
  EXPECT_EQ(b.err("tasks_decompose", {{"text", "x"}}), kNoOneShotQuery);
}

TEST(CaptureResolution, MakesABatchAndOneSubTaskPerRemark) {
  Board b;
  auto q = std::make_shared<CannedQuery>();
  b.h.app->manage<OneShotQuery>(q);
  // Only c1 exists as a stored capture with a picture. c2 is never created, which is why its
  // sub-task ends with an empty shot.
  ASSERT_TRUE(
      b.call("capture_create", {{"capture", {{"text", "t"}, {"shot", "captures/a.png"}}}, {"stamp", "c1"}}).ok());
  json args = {{"items", pairs({{"c1", "Le bouton\r\nest trop petit"}, {"c2", std::string(100, 'z')}})},
               {"page", "https://h.test/tarifs?x=1"},
               {"stamp", "2026-12-16T09:14:03"}};
  // The canned answer is empty, so titles fall back: the batch uses the address after its host,
  // and each sub-task uses its remark's first line, cut to 90 characters. Ids come from the stamp
  // without dashes and colons, plus -lot, -0 and -1.
  auto r = b.call("captures_resolve", args);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  auto& batch = (*r)[0];
  EXPECT_EQ(batch["id"], "20261216T091403-lot");
  EXPECT_EQ(batch["title"], "Retouches sur /tarifs?x=1");
  EXPECT_EQ(batch["request"], "2 remarque(s) relevées sur https://h.test/tarifs?x=1.");
  EXPECT_EQ(batch["created"], "2026-12-16T09:14:03");
  EXPECT_EQ((*r)[1]["id"], "20261216T091403-0");
  EXPECT_EQ((*r)[1]["title"], "Le bouton");
  EXPECT_EQ((*r)[1]["parent"], "20261216T091403-lot");
  EXPECT_EQ((*r)[1]["capture"], "c1");
  EXPECT_EQ((*r)[1]["shot"], "captures/a.png");
  EXPECT_EQ((*r)[2]["id"], "20261216T091403-1");
  EXPECT_EQ((*r)[2]["title"], std::string(90, 'z'));
  EXPECT_EQ((*r)[2]["shot"], "");
  // Three tasks are written but the page is told once.
  EXPECT_EQ(b.changed(), 1u);
  ASSERT_EQ(q->seen.size(), 1u);
  EXPECT_EQ(q->seen[0].label, "captures");
  EXPECT_EQ(q->seen[0].model, "haiku");
  EXPECT_EQ(q->seen[0].timeout, std::chrono::seconds(45));
  EXPECT_TRUE(q->seen[0].prompt.starts_with(
      "Voici des remarques prises à la voix par un développeur en regardant une page de son produit.\n\nRends "));
  EXPECT_TRUE(q->seen[0].prompt.ends_with("Les remarques :\n- Le bouton\r\nest trop petit\n- " + std::string(100, 'z') +
                                          "\n\nPage : https://h.test/tarifs?x=1"));

  // The same stamp again is refused before the agent is asked.
  EXPECT_EQ(b.err("captures_resolve", args), "task already exists: 20261216T091403-lot");
  EXPECT_EQ(q->seen.size(), 1u);
  // Both the list and the project are wrong here, and the empty list is reported first. With one
  // remark, the call below gets as far as the project.
  EXPECT_EQ(b.err("captures_resolve", {{"items", json::array()}, {"page", ""}, {"stamp", "s"}, {"projectId", "nope"}}),
            "no capture to resolve");
  EXPECT_EQ(
      b.err("captures_resolve", {{"items", pairs({{"a", "b"}})}, {"page", ""}, {"stamp", "s"}, {"projectId", "nope"}}),
      "unknown project: nope");
}

TEST(CaptureResolution, AnswerLinesBecomeTitles) {
  Board b;
  auto q = std::make_shared<CannedQuery>();
  b.h.app->manage<OneShotQuery>(q);
  // Usable lines are handed out in order, the first to the batch. Spaces and quotes are stripped
  // from "Lot entier"; the 95-character line, the blank one and the empty quotes are skipped, so
  // Première goes to the first remark. The other two fall back to their own text: "deux", and ""
  // for the empty remark.
  q->answer = "  \"Lot entier\"  \r\n" + std::string(95, 'y') + "\n\n\"\"\nPremière\n";
  auto r = b.call(
      "captures_resolve",
      {{"items", pairs({{"a", "un"}, {"b", "deux\nlignes"}, {"c", ""}})}, {"page", "sans-schema/x"}, {"stamp", "s1"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[0]["title"], "Lot entier");
  EXPECT_EQ((*r)[1]["title"], "Première");
  EXPECT_EQ((*r)[2]["title"], "deux");
  EXPECT_EQ((*r)[3]["title"], "");
  EXPECT_EQ((*r)[0]["request"], "3 remarque(s) relevées sur sans-schema/x.");
  q->answer.clear();
  for (std::string page : {"https://h.test", "sans-schema/x", ""}) {
    // A failed query does not fail the command; the tasks are still made with fallback titles.
    // None of these pages has both a scheme and a path, so the batch is named after "la page".
    q->error = "time-out";
    // The page lengths 14, 13 and 0 give each round its own stamp, since a reused one would be
    // refused as an existing task.
    auto stamp = "s-" + std::to_string(page.size());
    auto rr = b.call("captures_resolve", {{"items", pairs({{"a", "un"}})}, {"page", page}, {"stamp", stamp}});
    ASSERT_TRUE(rr.ok()) << rr.error();
    EXPECT_EQ((*rr)[0]["title"], "Retouches sur la page") << page;
  }
}

TEST(CaptureResolution, AFailedSubTaskWriteKeepsTheFirstTasksAndTellsThePage) {
  Board b;
  // Tasks are written in order: the batch, s9-0, then s9-1, where the folder makes the write fail.
  // Nothing is rolled back and s9-2 is not written, yet the change event is still sent because the
  // board did change.
  fs::create_directories(b.dir() / "s9-1.md");  // a folder in the way of the second sub-task
  auto r = b.call("captures_resolve",
                  {{"items", pairs({{"a", "un"}, {"b", "deux"}, {"c", "trois"}})}, {"page", ""}, {"stamp", "s9"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("cannot write: ")) << r.error();
  EXPECT_TRUE(fs::exists(b.file("s9-lot")));
  EXPECT_TRUE(fs::exists(b.file("s9-0")));
  EXPECT_FALSE(fs::exists(b.file("s9-2")));
  EXPECT_EQ(b.changed(), 1u);
}
