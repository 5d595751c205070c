// The agent client's reader of the adapter's lines: lines, ids and replies as it takes them, and
// lines nested too deep.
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

TEST(AgentReader, LinesAndIdsAsTheReaderTakesThem) {
  AgentFixture f;
  ASSERT_TRUE(f.start().ok());
  write_file(f.p.root / "r.txt", "lu");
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
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string update =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"S-new-1","update":)" + deep + "}}";
  f.h().shell.clear_events();
  ASSERT_TRUE(f.prompt("@rawline " + deep + "\n@rawline " + update + "\n@chunk fin").ok());
  ASSERT_TRUE(f.h().shell.wait_for_event("acp://turn-end"));
  EXPECT_EQ(f.h().shell.events_named("acp://turn-end")[0].payload["turn"]["text"], "fin");
  EXPECT_NE(f.h().log_text().find("[acp] ligne non-JSON : [[[["), std::string::npos);
  EXPECT_NE(f.h().log_text().find("[[[[ (recursion limit exceeded"), std::string::npos) << f.h().log_text();
}

TEST(AgentReader, IdsAndReplies) {
  struct Case {
    json message;
    std::optional<std::int64_t> id;
    std::optional<std::string> method;
  };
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
  EXPECT_EQ(f.h().text("acp_set_config", c), "ERR: null");
}
