// Prompt turns against the scripted ACP agent: chunks streamed as events, overlapping turns, the
// turn in progress, errors, an adapter that exits mid-turn, and turns ended with no page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/conversations.hpp"
#include "agent/turn_record.hpp"
#include "agent_fixture.hpp"
#include "agent_helpers.hpp"
#include "core/ports/oneshot.hpp"
#include "core/text.hpp"
#include "platform/jobs.hpp"
#include "platform/process.hpp"
#include "projects/projects.hpp"
#include "tasks/situation.hpp"

using namespace pm;
using namespace pm::test;

// A stored transcript without the journal id a turn stored here leads with (checked where the
// journal is).
static std::string plain(const std::string& text) {
  ojson list = ojson::parse(text);
  for (auto& e : list)
    if (e.is_object()) e.erase("journal");
  return list.dump();
}

// A turn's end without its id (checked where the id is known).
static ojson without_id(ojson turn) {
  EXPECT_TRUE(turn["id"].is_string()) << turn.dump();
  turn.erase("id");
  return turn;
}

TEST(AgentTurn, ChunksStreamAsEventsAndEndTheTurn) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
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

// A chunk of megabytes reaches the page in notifications of at most a megabyte, cut between
// characters, with the same number: joined, they are the chunk. The turn's end carries the
// text's first megabyte and its length; the whole is read from the back end, and a transcript
// write from the page that holds the conversation names it rather than sending it back.
TEST(AgentTurn, AChunkOfMegabytesReachesThePageInPiecesThatJoinIntoIt) {
  AgentFixture f;
  std::string label = "project:" + f.id();
  f.h().shell.windows[label] = WindowSpec{};
  json args = {{"projectId", f.id()}, {"conversation", "main"}};
  ASSERT_TRUE(f.h().call("acp_start", args, label).ok());
  f.h().shell.clear_events();
  std::string text = "a";
  while (text.size() < (size_t{5} << 19)) text += "\xc3\xa9\xe2\x82\xac";  // é€, so cuts fall inside characters
  auto prompt = [&](const std::string& message) {
    json p = args;
    p["text"] = message;
    p["bare"] = true;
    return f.h().call("acp_prompt", p, label);
  };
  ASSERT_TRUE(prompt("@chunk " + text).ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  auto notes = f.h().shell.events_named("acp://notification");
  ASSERT_EQ(notes.size(), 3u);
  std::string joined;
  for (auto& n : notes) {
    std::string piece = n.payload["params"]["update"]["content"]["text"];
    EXPECT_LE(piece.size(), size_t{1} << 20);
    EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80);
    EXPECT_EQ(n.payload["seq"], notes[0].payload["seq"]);
    EXPECT_EQ(n.payload["params"]["update"]["sessionUpdate"], "agent_message_chunk");
    joined += piece;
  }
  EXPECT_EQ(joined, text);
  auto turn = f.h().shell.events_named("acp://turn-end")[0].payload["turn"];
  std::string head = turn["text"];
  EXPECT_LE(head.size(), size_t{1} << 20);
  EXPECT_GT(head.size(), (size_t{1} << 20) - 4);
  EXPECT_TRUE(text.starts_with(head) && is_valid_utf8(head));
  EXPECT_EQ(turn["textBytes"], text.size());
  std::string id = turn["id"];
  auto whole = f.h().call("acp_turn_text", {{"projectId", f.id()}, {"conversation", "main"}, {"turn", id}});
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(*whole, text);

  // The page's entry goes as its head, with its length in UTF-16 units and its tail; an entry that
  // names what the turn does not hold refuses the write, and the file stays as it was.
  std::size_t units = 1 + (text.size() - 1) / 5 * 2;
  std::string tail = text.substr(text.size() - 10);
  auto named = [&](const std::string& turn_id, std::size_t length, const std::string& end) {
    return json{{"kind", "agent"},
                {"text", text.substr(0, 11)},
                {"held", {{"turn", turn_id}, {"length", length}, {"tail", end}}}};
  };
  auto write = [&](const json& entry) {
    json w = args;
    w["entries"] = json::array({{{"kind", "user"}, {"text", "hi"}}, entry});
    return f.h().call("transcript_write", w, label);
  };
  for (auto [turn_id, length, end] : {std::tuple{std::string("turn-0"), units, tail},
                                      {id, units + 1, tail},
                                      {id, units, std::string("\xe2\x82\xac?")}}) {
    auto r = write(named(turn_id, length, end));
    ASSERT_FALSE(r.ok()) << turn_id << " " << length;
    EXPECT_EQ(r.error(), "transcript not written: the text of turn " + turn_id + " is no longer held");
  }
  EXPECT_EQ(f.h().text("transcript_read", args), "[]");
  ASSERT_TRUE(write(named(id, units, tail)).ok());
  auto stored = json::parse(f.h().text("transcript_read", args));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1], (json{{"kind", "agent"}, {"text", text}}));

  // The next turn's end lets it go.
  f.h().shell.clear_events();
  ASSERT_TRUE(prompt("@chunk small").ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  EXPECT_FALSE(f.h().shell.events_named("acp://turn-end")[0].payload["turn"].contains("textBytes"));
  auto later = f.h().call("acp_turn_text", {{"projectId", f.id()}, {"conversation", "main"}, {"turn", id}});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "the text of turn " + id + " is no longer held");
  EXPECT_FALSE(write(named(id, units, tail)).ok());
}

// Two prompts in flight on one conversation (a second window sent one): each end carries its own
// id and only the text that came before it, and a prompt sent meanwhile wipes nothing.
TEST(AgentTurn, OverlappingTurnsEachKeepTheirIdAndTheirText) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  f.h().shell.clear_events();
  auto first = f.prompt("@chunk early \n@sleep 600\n@chunk late");
  ASSERT_TRUE(first.ok()) << first.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = f.prompt("@chunk other");
  ASSERT_TRUE(second.ok()) << second.error();
  auto ends = [&] { return f.h().shell.events_named("acp://turn-end").size(); };
  for (int i = 0; i < 100 && ends() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto end = f.h().shell.events_named("acp://turn-end");
  ASSERT_EQ(end.size(), 2u);
  EXPECT_EQ(end[0].payload["turn"]["id"], (*second)["turn"]);
  EXPECT_EQ(end[0].payload["turn"]["text"], "early other");
  EXPECT_EQ(end[1].payload["turn"]["id"], (*first)["turn"]);
  EXPECT_EQ(end[1].payload["turn"]["text"], "late");
}

TEST(AgentTurn, ARunningTurnTellsItsMessageAndTheAnswerSoFar) {
  AgentFixture f;
  json q = {{"projectId", f.id()}, {"conversation", "main"}};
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
  EXPECT_EQ(f.h().shell.events_named("acp://notification").back().payload["seq"], 4);
  auto ended = json::parse(f.h().text("acp_turn", q));
  EXPECT_EQ(
      ended,
      (json{
          {"bare", false}, {"entries", json::array()}, {"prompt", ""}, {"running", false}, {"seq", 4}, {"text", ""}}));
}

TEST(AgentTurn, ErrorReplyPassesUnchangedAndTheBriefLeadsUnlessBare) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  f.h().shell.clear_events();
  ASSERT_TRUE(
      f.prompt("@chunk a\n@error {\"code\":-32603,\"message\":\"Internal\",\"data\":{\"x\":1}}", "main", false).ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  EXPECT_EQ(without_id(f.h().shell.events_named("acp://turn-end")[0].payload["turn"]).dump(),
            R"({"ok":false,"error":{"code":-32603,"data":{"x":1},"message":"Internal"},"text":"a"})");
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
  for (const auto& e : f.h().shell.events())
    if (e.name == "acp://turn-start" || e.name == "acp://closed" || e.name == "acp://turn-end") order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"acp://turn-start", "acp://closed", "acp://turn-end"}));
  EXPECT_EQ(without_id(f.h().shell.events_named("acp://turn-end")[0].payload["turn"]).dump(),
            R"j({"ok":false,"error":"the agent's process ended mid-turn","text":"so far","cut":true,"why":"agent"})j");
  // No page took the conversation on: what the turn produced is in its transcript, cut off.
  EXPECT_EQ(plain(f.h().text("transcript_read", {{"projectId", f.id()}, {"conversation", "main"}})),
            R"j([{"kind":"user","text":"@chunk so far\n@exit 3"},{"kind":"agent","text":"so far"},)j"
            R"j({"kind":"error","text":"the agent's process ended mid-turn","cut":true,"why":"agent"}])j");
  // The dead connection is still listed: writes fail at once with the pipe's error.
  ASSERT_TRUE(gone_soon(pids_logged(f, "start")[0]));
  auto cancel = f.h().call("acp_cancel", {{"projectId", f.id()}, {"conversation", "main"}});
  ASSERT_FALSE(cancel.ok());
  EXPECT_NE(cancel.error().find("Broken pipe"), std::string::npos);
  // The next start resumes in a new adapter.
  auto again = f.start();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["resumed"], true);
}

// The back end stores a turn only when no page is there to: the page that took the
// conversation on (its window still showing the project, the same page) stores it itself.
TEST(AgentTurn, AnEndedTurnIsStoredHereOnlyWhenNoPageHoldsTheConversation) {
  AgentFixture f;
  std::string label = "project:" + f.id();
  json read = {{"projectId", f.id()}, {"conversation", "main"}};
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
  EXPECT_EQ(f.h().text("transcript_read", read), "[]");
  // The window reloaded mid-way: the new page has not taken the conversation on.
  f.h().shell.page_loads[label] = 1;
  turn_from("preview:1", "@tool Read\n@chunk after the reload");
  auto stored = json::parse(plain(f.h().text("transcript_read", read)));
  // The held turn first: the page that held it went without storing it, and its journal kept it.
  ASSERT_EQ(stored.size(), 5u) << stored.dump();
  EXPECT_EQ(stored[0]["text"], "@chunk held");
  EXPECT_EQ(stored[1], (json{{"kind", "agent"}, {"text", "held"}}));
  EXPECT_EQ(stored[2], (json{{"kind", "user"}, {"text", "@tool Read\n@chunk after the reload"}}));
  EXPECT_EQ(stored[3]["kind"], "tool");
  EXPECT_EQ(stored[4], (json{{"kind", "agent"}, {"text", "after the reload"}}));
  // The new page takes it up (it asks for the running turn): its turns are its own again.
  ASSERT_TRUE(f.h().call("acp_turn", read, label).ok());
  turn_from(label, "@chunk mine");
  EXPECT_EQ(json::parse(f.h().text("transcript_read", read)).size(), 5u);
  // The window closed: nobody holds it.
  f.h().shell.windows.erase(label);
  turn_from(label, "@chunk alone");
  EXPECT_EQ(json::parse(f.h().text("transcript_read", read)).back(), (json{{"kind", "agent"}, {"text", "alone"}}));
}

// What the back end stores with no page reads as the page stores it: a compaction as its
// marker with the summary, a fork child's turn under its brief, with its parent's marker ended.
TEST(AgentTurn, ACompactionAndAForkTurnStoredHereReadAsThePageStoresThem) {
  AgentFixture f(
      json{{"answers",
            {{"/compact", {"@chunk Compacting...", "@chunk Summary of the talk.", "@chunk Compacting completed."}},
             {"/compact now", {"@chunk nothing to say"}}}}});
  json read = {{"projectId", f.id()}, {"conversation", "main"}};
  ASSERT_TRUE(f.start().ok());
  ASSERT_TRUE(f.prompt("/compact").ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  EXPECT_EQ(json::parse(plain(f.h().text("transcript_read", read))),
            json::parse(R"([{"kind":"user","text":"/compact"},)"
                        R"({"kind":"compact","state":"done","summary":"Summary of the talk."}])"));
  // A compaction the agent did not run ends failed, with the page's words.
  f.h().shell.clear_events();
  ASSERT_TRUE(f.prompt("/compact now").ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  EXPECT_EQ(json::parse(f.h().text("transcript_read", read)).back(), (json{{"kind", "compact"},
                                                                           {"state", "failed"},
                                                                           {"summary", "nothing to say"},
                                                                           {"reason", acp::kCompactUnrecognised}}));

  auto& store = *f.h().app->state<Store>();
  ASSERT_TRUE(f.h().call("conversation_create", {{"projectId", f.id()}, {"id", "main"}, {"title", "Main"}}).ok());
  auto child = create_fork_conversation(store, f.id(), "main", "Heron census");
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(
      append_transcript(
          store, f.id(), "main",
          ojson::array({ojson{{"kind", "fork"}, {"id", child->id}, {"title", "Heron census"}, {"state", "running"}}}))
          .ok());
  ASSERT_TRUE(f.start(child->id, "conversation").ok());
  f.h().shell.clear_events();
  ASSERT_TRUE(f.h()
                  .call("acp_prompt", {{"projectId", f.id()},
                                       {"conversation", child->id},
                                       {"text", "@chunk Seven herons."},
                                       {"bare", true},
                                       {"echo", "Count the herons"}})
                  .ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  EXPECT_EQ(json::parse(plain(f.h().text("transcript_read", {{"projectId", f.id()}, {"conversation", child->id}}))),
            json::parse(R"([{"kind":"user","text":"Count the herons"},{"kind":"agent","text":"Seven herons."}])"));
  EXPECT_EQ(json::parse(f.h().text("transcript_read", read)).back(),
            (json{{"kind", "fork"}, {"id", child->id}, {"title", "Heron census"}, {"state", "done"}}));
}
