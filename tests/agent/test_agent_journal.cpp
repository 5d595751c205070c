// The running turn's journal beside the transcript: on disk while the turn runs (at once at a
// tool call), gone once the turn is stored, kept for the page that will store it, and folded
// into the transcript once, as a cut-off turn, when the program died mid-turn.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/conversations.hpp"
#include "agent/turn_journal.hpp"
#include "agent_fixture.hpp"
#include "agent_helpers.hpp"
#include "projects/projects.hpp"

using namespace pm;
using namespace pm::test;

namespace {

fs::path logs_of(AgentFixture& f) { return f.p.root / ".pellow-marsk" / "logs"; }
fs::path journal_of(AgentFixture& f) { return logs_of(f) / "turn-main.json"; }

bool wait_until(const std::function<bool()>& pred, int ms = 6000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

json read_json(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return nullptr;
  return json::parse(read_file(p));
}

json transcript(AgentFixture& f) {
  return json::parse(f.h().text("transcript_read", {{"projectId", f.id()}, {"conversation", "main"}}));
}

}  // namespace

TEST(TurnJournal, ARunningTurnIsOnDiskAtOnceAtAToolCallAndGoesWhenStored) {
  AgentFixture f;
  auto s = f.state().settings();
  s.journal_every = std::chrono::milliseconds(60'000);  // only the turn's start and the tool call write
  f.state().set_settings(s);
  ASSERT_TRUE(f.start().ok());
  ASSERT_TRUE(f.prompt("@chunk before the tool\n@tool Read\n@sleep 1500\n@chunk after").ok());
  // The person's message at the turn's start, the text and the tool card at the tool call.
  ASSERT_TRUE(wait_until([&] {
    json j = read_json(journal_of(f));
    return j.is_object() && j["entries"].size() == 2;
  })) << read_json(journal_of(f)).dump();
  json j = read_json(journal_of(f));
  EXPECT_EQ(j["prompt"], "@chunk before the tool\n@tool Read\n@sleep 1500\n@chunk after");
  EXPECT_EQ(j["entries"][0], (json{{"kind", "agent"}, {"text", "before the tool"}}));
  EXPECT_EQ(j["entries"][1]["kind"], "tool");
  EXPECT_FALSE(j.contains("ended"));
  // Nothing folds a journal its turn still writes.
  EXPECT_EQ(transcript(f), json::array());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end", 8000));
  // No page holds the conversation: the turn is stored here and its journal goes.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(journal_of(f)); }));
  json t = transcript(f);
  ASSERT_EQ(t.size(), 4u) << t.dump();
  EXPECT_EQ(t[3], (json{{"kind", "agent"}, {"text", "after"}}));
}

TEST(TurnJournal, AnEndedTurnAPageHoldsWaitsForThePagesStore) {
  AgentFixture f;
  std::string label = "project:" + f.id();
  f.h().shell.windows[label] = WindowSpec{};
  ASSERT_TRUE(f.h().call("acp_start", {{"projectId", f.id()}, {"conversation", "main"}}, label).ok());
  ASSERT_TRUE(f.h()
                  .call("acp_prompt",
                        {{"projectId", f.id()}, {"conversation", "main"}, {"text", "@chunk held"}, {"bare", true}},
                        label)
                  .ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  json j = read_json(journal_of(f));
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["ended"], true);
  EXPECT_EQ(j["turn"]["ok"], true);
  // The page is still there: its store is awaited, nothing is folded meanwhile.
  EXPECT_EQ(transcript(f), json::array());
  ASSERT_TRUE(f.h()
                  .call("transcript_write",
                        {{"projectId", f.id()},
                         {"conversation", "main"},
                         {"entries", json::array({{{"kind", "user"}, {"text", "@chunk held"}},
                                                  {{"kind", "agent"}, {"text", "held"}}})}},
                        label)
                  .ok());
  EXPECT_FALSE(fs::exists(journal_of(f)));
  EXPECT_EQ(transcript(f).size(), 2u);
}

TEST(TurnJournal, AnEndedTurnWhosePageWentIsFoldedAsItEnded) {
  AgentFixture f;
  std::string label = "project:" + f.id();
  f.h().shell.windows[label] = WindowSpec{};
  ASSERT_TRUE(f.h().call("acp_start", {{"projectId", f.id()}, {"conversation", "main"}}, label).ok());
  ASSERT_TRUE(f.h()
                  .call("acp_prompt",
                        {{"projectId", f.id()}, {"conversation", "main"}, {"text", "@chunk kept"}, {"bare", true}},
                        label)
                  .ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  // The page reloaded before it stored the turn: the next read has it, once, not cut off.
  f.h().shell.page_loads[label] = 1;
  json t = transcript(f);
  EXPECT_EQ(t, json::parse(R"([{"kind":"user","text":"@chunk kept","journal":)" + json(t[0]["journal"]).dump() +
                           R"(},{"kind":"agent","text":"kept"}])"));
  EXPECT_FALSE(fs::exists(journal_of(f)));
  EXPECT_EQ(transcript(f).size(), 2u);
}

TEST(TurnJournal, AJournalLeftByAKilledRunIsFoldedOnceAsACutOffTurn) {
  AgentFixture f;
  fs::create_directories(logs_of(f));
  write_file(logs_of(f) / "transcript-main.json",
             R"([{"kind":"user","text":"earlier"},{"kind":"agent","text":"yes"}])");
  const std::string left =
      R"({"id":"J1","prompt":"Stream [kill]","bare":false,"entries":[{"kind":"agent","text":"alpha beta"},)"
      R"({"kind":"tool","id":"t1","title":"Read","status":"pending","brief":"","input":""}]})";
  write_file(journal_of(f), left);
  // At start (the set-up folds every project's journals) …
  fold_all_journals(*f.h().app->state<Store>(), *f.h().app->state<acp::TurnJournals>());
  EXPECT_FALSE(fs::exists(journal_of(f)));
  json t = transcript(f);
  ASSERT_EQ(t.size(), 6u) << t.dump();
  EXPECT_EQ(t[2], (json{{"kind", "user"}, {"text", "Stream [kill]"}, {"journal", "J1"}}));
  EXPECT_EQ(t[3], (json{{"kind", "agent"}, {"text", "alpha beta"}}));
  EXPECT_EQ(t[4]["kind"], "tool");
  EXPECT_EQ(t[5],
            (json{{"kind", "error"}, {"text", "pellow-marsk stopped mid-turn"}, {"cut", true}, {"why", "program"}}));
  // … and a journal folded by a run that stopped before removing it is not folded again.
  write_file(journal_of(f), left);
  EXPECT_EQ(transcript(f).size(), 6u);
  EXPECT_FALSE(fs::exists(journal_of(f)));
  // A journal the disk cut short is set aside, never folded half.
  write_file(journal_of(f), left.substr(0, 40));
  EXPECT_EQ(transcript(f).size(), 6u);
  EXPECT_FALSE(fs::exists(journal_of(f)));
  EXPECT_TRUE(fs::exists(logs_of(f) / "turn-main.json.bak"));
}

TEST(TurnJournal, ANewTurnFoldsTheJournalBeforeItsOwnTakesItsPlace) {
  AgentFixture f;
  fs::create_directories(logs_of(f));
  write_file(journal_of(f), R"({"id":"J2","prompt":"lost?","bare":false,"entries":[]})");
  ASSERT_TRUE(f.start().ok());
  ASSERT_TRUE(f.prompt("@chunk next").ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  ASSERT_TRUE(wait_until([&] { return !fs::exists(journal_of(f)); }));
  json t = transcript(f);
  ASSERT_EQ(t.size(), 4u) << t.dump();
  EXPECT_EQ(t[0]["text"], "lost?");
  EXPECT_EQ(t[1]["cut"], true);
  EXPECT_EQ(t[1]["resend"], "lost?");
  EXPECT_EQ(t[3], (json{{"kind", "agent"}, {"text", "next"}}));
}

// The page's own entries for a turn it did not see end: a turn the person stopped says so, and a
// failure names its reason for the page to word.
TEST(TurnJournal, TurnsStoredHereMarkAStopAndNameTheirFailure) {
  struct Case {
    json turn;
    bool died;
    json last;
  } cases[] = {
      {{{"ok", true}, {"result", {{"stopReason", "cancelled"}}}},
       false,
       {{"kind", "error"}, {"text", "stopped by the person"}, {"stopped", true}}},
      {{{"ok", true}, {"result", {{"stopReason", "end_turn"}}}}, false, {{"kind", "agent"}, {"text", "so far"}}},
      {{{"ok", false}, {"error", "the agent's process ended mid-turn"}, {"why", "agent"}},
       true,
       {{"kind", "error"}, {"text", "the agent's process ended mid-turn"}, {"cut", true}, {"why", "agent"}}},
      {{{"ok", false}, {"error", "turn with no answer (timed out)"}, {"why", "timeout"}},
       false,
       {{"kind", "error"}, {"text", "turn with no answer (timed out)"}, {"why", "timeout"}}},
      // A sign-in refused, or a key refused (the CLI's words in the text, or in the error when the
      // key could not be sent): the message goes again once signed in, said or not.
      {{{"ok", false}, {"error", {{"code", -32000}, {"message", "Authentication required"}}}},
       false,
       {{"kind", "error"}, {"text", "Authentication required"}, {"auth", true}, {"resend", "ask"}}},
      {{{"ok", false},
        {"error", {{"code", -32603}, {"message", "Internal error: Invalid API key · Fix external API key"}}}},
       false,
       {{"kind", "error"},
        {"text", "Internal error: Invalid API key · Fix external API key"},
        {"auth", true},
        {"key", true},
        {"resend", "ask"}}},
      {{{"ok", false}, {"error", {{"code", -32603}, {"message", "Internal error"}}}},
       false,
       {{"kind", "error"}, {"text", "Internal error"}}},
      {{{"ok", false}, {"error", {{"code", "x"}, {"message", 3}}}},
       false,
       {{"kind", "error"}, {"text", R"({"code":"x","message":3})"}}},
  };
  ojson produced = ojson::array({ojson{{"kind", "agent"}, {"text", "so far"}}});
  for (const auto& c : cases) {
    ojson entries = stored_turn_entries("ask", produced, ojson(c.turn), c.died);
    EXPECT_EQ(json::parse(entries.back().dump()), c.last) << c.turn.dump();
  }
  // The bad key's words came as the agent's text, the error saying only that a sign-in is needed.
  ojson said = ojson::array({ojson{{"kind", "agent"}, {"text", "Invalid API key · Fix external API key"}}});
  auto entries = stored_turn_entries(
      "ask", said, ojson(json{{"ok", false}, {"error", {{"code", -32000}, {"message", "Authentication required"}}}}),
      false);
  EXPECT_EQ(entries.back()["key"], true);
  EXPECT_EQ(entries.back()["resend"], "ask");
}

// A transcript that cannot take the folded turn (here a folder where the file should be): the
// read answers the turn after what it holds, tells the page, and keeps the journal for later.
TEST(TurnJournal, ATurnThatCannotBeFoldedIsReadAndThePageTold) {
  AgentFixture f;
  fs::create_directories(logs_of(f) / "transcript-main.json");
  write_file(journal_of(f), R"({"id":"J3","prompt":"kept","bare":false,"entries":[{"kind":"agent","text":"so far"}]})");
  f.h().shell.clear_events();
  json t = transcript(f);
  ASSERT_EQ(t.size(), 3u) << t.dump();
  EXPECT_EQ(t[0]["text"], "kept");
  EXPECT_EQ(t[1]["text"], "so far");
  EXPECT_EQ(t[2]["why"], "program");
  auto told = f.h().shell.events_named("acp://unsaved");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload["conversation"], "main");
  EXPECT_TRUE(fs::exists(journal_of(f)));
  // Once the transcript can be written, the next read folds it, once.
  fs::remove_all(logs_of(f) / "transcript-main.json");
  EXPECT_EQ(transcript(f).size(), 3u);
  EXPECT_FALSE(fs::exists(journal_of(f)));
  EXPECT_EQ(transcript(f).size(), 3u);
}

// A turn this run must store while its transcript cannot be written: kept in memory and in its
// journal, read with the transcript meanwhile, and stored once when the transcript can be written.
TEST(TurnJournal, ATurnNotStoredHereStaysAndIsStoredOnceLater) {
  AgentFixture f;
  fs::create_directories(logs_of(f) / "transcript-main.json");
  ASSERT_TRUE(f.start().ok());
  ASSERT_TRUE(f.prompt("@chunk nowhere to go").ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  EXPECT_TRUE(wait_until([&] { return read_json(journal_of(f)).value("ended", false); }));
  f.h().shell.clear_events();
  json t = transcript(f);
  ASSERT_EQ(t.size(), 2u) << t.dump();
  EXPECT_EQ(t[1]["text"], "nowhere to go");
  EXPECT_EQ(f.h().shell.events_named("acp://unsaved").size(), 1u);
  fs::remove_all(logs_of(f) / "transcript-main.json");
  t = transcript(f);
  ASSERT_EQ(t.size(), 2u) << t.dump();
  EXPECT_FALSE(fs::exists(journal_of(f)));
  EXPECT_EQ(transcript(f).size(), 2u);
}
