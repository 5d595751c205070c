// The one-shot query and the title suggestion against the scripted agent; the conversation list
// and the transcripts.

#include <gtest/gtest.h>

#include <future>

#include "agent/conversations.hpp"
#include "agent/oneshot.hpp"
#include "agent_fixture.hpp"
#include "core/ports/oneshot.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Builds the scripted agent's scenario with one usage record of 10 input and 5 output tokens. The
// extra keys are merged at the top level with `update`, so `session/new` can be overridden while
// the usage stays, but an extra `usage` key would replace the whole record.
json usage_scenario(const json& extra = json::object()) {
  json s = {{"usage", {{"model", "claude-haiku-4-5"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}}};
  s.update(extra);
  return s;
}

// Wraps a text as an agent message the scripted agent sends back. Dumping it as JSON turns its
// line breaks into escapes, so the directive stays on one line; a prompt holds one directive per
// line, and a raw line break would split it.
std::string chunk_directive(const std::string& text) {
  return "@notify " +
         json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}.dump();
}

}  // namespace

// The scripted answer is a blank line, a quoted title and a further line. The title is the first
// line with something on it, without its quotes: `Corriger le login`.
TEST(AgentTitle, CleansTheAnswerAndRecordsUsageThenDeletesTheLog) {
  AgentFixture f(usage_scenario());
  auto r = f.h().call("conversation_suggest_title",
                      {{"projectId", f.id()}, {"text", chunk_directive("\n \"Corriger le login\"\nsuite")}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Corriger le login");

  // The exchange is strictly ordered: the handshake, `session/new`, the model choice as id 3, then
  // the prompt as id 4. The model has to be set before the prompt for the answer to come from it.
  auto sent = f.received_json();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["params"].dump(),
            R"({"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":false}},"protocolVersion":1})");
  EXPECT_EQ(sent[1]["params"]["mcpServers"], json::array());
  EXPECT_EQ(sent[2]["id"], 3);
  EXPECT_EQ(sent[2]["params"].dump(), R"({"configId":"model","sessionId":"S-new-1","type":"select","value":"haiku"})");
  EXPECT_EQ(sent[3]["id"], 4);
  // The length is in bytes, not characters: the sentence has 86 characters, and the `é` takes two
  // bytes in UTF-8, which makes 87.
  std::string prompt = sent[3]["params"]["prompt"][0]["text"];
  EXPECT_EQ(prompt.substr(0, 87),
            "Voici le premier message d'un développeur dans une conversation avec un agent de code.");
  // The person's message closes the prompt unchanged, on its own line. That is also what lets the
  // scripted agent find the directive inside the longer text.
  EXPECT_TRUE(ends_with(prompt, "Le message :\n" + chunk_directive("\n \"Corriger le login\"\nsuite")));

  // One line break means one record, so the whole file can be parsed as a single JSON value; a
  // second record would make the parse below throw.
  std::string usage = read_file(f.p.root / ".pellow-marsk" / "usage.jsonl");
  ASSERT_EQ(std::count(usage.begin(), usage.end(), '\n'), 1);
  EXPECT_EQ(json::parse(usage)["label"], "title");
  fs::path logs = f.h().env.home / ".claude" / "projects" / agent_project_key(f.p.root);
  EXPECT_FALSE(fs::exists(logs / "S-new-1.jsonl"));

  auto pids = f.log();
  // The agent's process must be gone by the time the call returns. Its pid comes from the first
  // entry of the agent's own log, which also shows the environment it was started with.
  EXPECT_FALSE(proc::process_alive(pids[0]["start"]["pid"].get<pid_t>()));
  EXPECT_TRUE(pids[0]["start"]["env"]["MCP_TOOL_TIMEOUT"].is_null());
}

// A title that cannot be used is an error, not a shortened or invented title. The table writes
// errors as `ERR: ` plus the message, so both outcomes are compared as one string.
TEST(AgentTitle, Cleaning) {
  struct Case {
    std::string answer, title;
  };
  // The first line that is not blank decides alone: `""` followed by `plus loin` fails instead of
  // moving on to the second line. Sixty letters pass and sixty-one are refused, not cut. A heading
  // mark counts when a space follows it, so `## Part 0` loses its mark and `#hashtag` keeps it;
  // bold marks around the title go, while backticks and a final full stop stay.
  std::vector<Case> cases = {
      {"\"\"Un titre\"\"", "Un titre"},
      {"\n\nPremière ligne\r\nseconde", "Première ligne"},
      {"\"\"\nplus loin", "ERR: titre inexploitable"},
      {"  \" \"  ", "ERR: titre inexploitable"},
      {std::string(60, 'e'), std::string(60, 'e')},
      {std::string(61, 'e'), "ERR: titre inexploitable"},
      {"Six mots pour un titre final.", "Six mots pour un titre final."},
      {"## Part 0", "Part 0"},
      {"# **Plan du jour**\nsuite", "Plan du jour"},
      {"__Refonte__", "Refonte"},
      {"`parser` rapide", "`parser` rapide"},
      {"#hashtag", "#hashtag"},
      {"## ", "ERR: titre inexploitable"},
  };
  for (const auto& c : cases) {
    auto r = clean_title(c.answer);
    EXPECT_EQ(r.ok() ? *r : "ERR: " + r.error(), c.title) << c.answer;
  }
}

// The run's folder and the usage folder are two separate fields of the request: the agent works in
// `web`, and the project root, given last, receives the usage record.
TEST(AgentOneShot, UsageGoesToTheUsageFolderAndTheLogUnderTheRunsFolderIsDeleted) {
  AgentFixture f(usage_scenario());
  fs::path web = f.p.root / "web";
  fs::create_directories(web);
  OneShotRequest req{
      web.string(),     "commits", chunk_directive("{\"groups\":[]}"), "sonnet", std::chrono::seconds(10),
      f.p.root.string()};
  auto r = f.h().app->state<OneShotQuery>()->run(f.h().app, req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "{\"groups\":[]}");
  EXPECT_EQ(json::parse(read_file(f.p.root / ".pellow-marsk" / "usage.jsonl"))["label"], "commits");
  EXPECT_FALSE(fs::exists(web / ".pellow-marsk"));
  // The log's folder is named after the folder the run worked in, so the key is computed from
  // `web` and not from the project root.
  fs::path log = f.h().env.home / ".claude" / "projects" / agent_project_key(web) / "S-new-1.jsonl";
  EXPECT_FALSE(fs::exists(log));
  // The folder's presence shows that the path above is the one the agent used; with a wrong key,
  // the check that the log is gone would pass for nothing. It also shows that the deletion stops
  // at the file.
  EXPECT_TRUE(fs::exists(log.parent_path()));
}

TEST(AgentOneShot, AgentRequestsAreReadOnly) {
  AgentFixture f;
  write_file(f.p.root / "r.txt", "texte");
  // Each `@call` makes the agent send a request to the client in the middle of the prompt. The run
  // has to answer all five, refusals included, for the agent to reach its last directive and say
  // `fini`.
  std::string prompt =
      "@call fs/read_text_file {\"path\":\"r.txt\"}\n"
      "@call fs/read_text_file {}\n"
      "@call fs/write_text_file {\"path\":\"w.txt\",\"content\":\"x\"}\n"
      "@call session/request_permission {\"options\":[]}\n"
      "@call terminal/create {}\n" +
      chunk_directive("fini");
  OneShotRequest req{f.p.root.string(), "services", prompt, "", std::chrono::seconds(10)};
  auto r = f.h().app->state<OneShotQuery>()->run(f.h().app, req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "fini");
  std::vector<json> replies;
  // The log holds other entries than replies, so these are picked out in order. Removing `id` and
  // `jsonrpc` leaves the result or the error alone, which can then be compared as exact text.
  for (const auto& e : f.log())
    if (e.contains("reply")) {
      json v = e["reply"];
      v.erase("id");
      v.erase("jsonrpc");
      replies.push_back(v);
    }
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0].dump(), R"({"result":{"content":"texte"}})");
  EXPECT_EQ(replies[1]["error"]["code"], -32000);
  EXPECT_EQ(replies[2].dump(), R"({"error":{"code":-32000,"message":"cannot write: read-only session"}})");
  // A permission request is answered with a cancelled outcome, a regular result and not an error,
  // since nobody is there to choose an option.
  EXPECT_EQ(replies[3].dump(), R"({"result":{"outcome":{"outcome":"cancelled"}}})");
  EXPECT_EQ(replies[4].dump(), R"({"error":{"code":-32601,"message":"method not handled by this client"}})");
  EXPECT_FALSE(fs::exists(f.p.root / "w.txt"));
  // No model: no configuration request, the prompt is id 3.
  EXPECT_EQ(f.received("session/prompt")[0]["id"], 3);
}

TEST(AgentOneShot, FaultPaths) {
  {
    SCOPED_TRACE("the agent exits during the prompt: fails at once, usage still recorded");
    AgentFixture f(usage_scenario());
    // The request allows 30 seconds while the check below allows 5, so a pass means the agent's
    // exit ended the wait, not the timeout. With no usage folder given, the record goes to the
    // run's own folder.
    OneShotRequest req{f.p.root.string(), "title", "@exit 1", "", std::chrono::seconds(30)};
    auto t0 = std::chrono::steady_clock::now();
    auto r = f.h().app->state<OneShotQuery>()->run(f.h().app, req);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no answer for `session/prompt`");
    EXPECT_TRUE(fs::exists(f.p.root / ".pellow-marsk" / "usage.jsonl"));
  }
  {
    SCOPED_TRACE("a session id that is not a file name touches nothing");
    // Joined to the log folder, this id would lead from `.claude/projects/<key>/` up two levels to
    // `.claude/x.jsonl`. The run still returns its answer, but skips both the usage record and the
    // deletion, which depend on that path.
    AgentFixture f(usage_scenario({{"session/new", {{"result", {{"sessionId", "../../x"}}}}}}));
    OneShotRequest req{f.p.root.string(), "title", chunk_directive("T"), "", std::chrono::seconds(10)};
    auto r = f.h().app->state<OneShotQuery>()->run(f.h().app, req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(fs::exists(f.p.root / ".pellow-marsk" / "usage.jsonl"));
    EXPECT_TRUE(fs::exists(f.h().env.home / ".claude" / "x.jsonl"));  // the agent's own file stays
  }
  {
    SCOPED_TRACE("session/new without an id, an error reply to the prompt");
    AgentFixture f(json{{"session/new", {{"result", json::object()}}}});
    OneShotRequest req{f.p.root.string(), "title", "x", "", std::chrono::seconds(10)};
    EXPECT_EQ(f.h().app->state<OneShotQuery>()->run(f.h().app, req).error(), "pas de sessionId");
    // The new scenario replaces the first one, so `session/new` gives an id again and the run gets
    // as far as the prompt. A refused model is logged and the run goes on; the prompt's error is
    // the one returned, as its JSON text.
    f.set_scenario(json{{"session/prompt", {{"error", {{"code", -1}, {"message", "non"}}}}},
                        {"session/set_config_option", {{"error", {{"code", -2}, {"message", "modèle"}}}}}});
    req.model = "opus";
    EXPECT_EQ(f.h().app->state<OneShotQuery>()->run(f.h().app, req).error(), R"({"code":-1,"message":"non"})");
    EXPECT_NE(f.h().log_text().find("[acp oneshot] model `opus` refused: {\"code\":-2,\"message\":\"modèle\"}"),
              std::string::npos);
  }
}

TEST(AgentOneShot, ServicesAnalysisReachesTheAgent) {
  AgentFixture f(usage_scenario());
  // The analysis prompt holds no directive: the agent answers with an empty text.
  auto r = f.h().call("services_analyze", {{"projectId", f.id()}});
  // The error ends with the agent's answer after the line break, and here that answer is empty.
  // Usage is recorded all the same, because the agent ran even though its answer could not be
  // used.
  EXPECT_EQ(r.ok() ? r->dump() : r.error(), "unusable answer from the agent:\n");
  std::string usage = read_file(f.p.root / ".pellow-marsk" / "usage.jsonl");
  EXPECT_EQ(json::parse(usage)["label"], "services");
  EXPECT_EQ(f.received("session/set_config_option")[0]["params"]["value"], "sonnet");
}

// ---- Conversation list

namespace {

// A project without an agent, with the conversation commands called on it. `call` gives the answer
// as text, or `ERR: ` and the message on failure, so one comparison covers both.
struct Convs {
  ProjectHarness p;
  json args(json extra) {
    extra["projectId"] = p.id;
    return extra;
  }
  std::string call(const std::string& cmd, json extra = json::object()) {
    return p.h.text(cmd, args(std::move(extra)));
  }
  // The ids in list order, with their panes: "a:a b:a".
  std::string order() {
    std::string out;
    for (const auto& c : json::parse(call("conversations_list"))) {
      if (!out.empty()) out += ' ';
      out += c["id"].get<std::string>() + ":" + c["pane"].get<std::string>();
    }
    return out;
  }
  fs::path file() const { return p.root / ".pellow-marsk" / "conversations.json"; }
};

}  // namespace

// Fixes the stored form: key order, two-space indent, `é` unescaped and no line break at the end.
// The title is trimmed. A pane that is not given becomes the conversation's own id, while a pane
// given as empty stays empty.
TEST(Conversations, FileIsWrittenByteForByte) {
  Convs c;
  EXPECT_EQ(c.call("conversations_list"), "[]");
  c.call("conversation_create", {{"id", "main"}, {"title", "  Principale "}});
  c.call("conversation_create", {{"id", "n"}, {"title", "Notes é"}, {"pane", ""}, {"pending", true}});
  EXPECT_EQ(read_file(c.file()),
            "[\n  {\n    \"id\": \"main\",\n    \"title\": \"Principale\",\n    \"pane\": \"main\",\n    \"pending\": "
            "false,\n"
            "    \"color\": \"\",\n    \"kind\": \"\",\n    \"doc\": \"\",\n    \"parent\": \"\"\n  },\n"
            "  {\n    \"id\": \"n\",\n    \"title\": \"Notes é\",\n    \"pane\": \"\",\n    \"pending\": true,\n"
            "    \"color\": \"\",\n    \"kind\": \"\",\n    \"doc\": \"\",\n    \"parent\": \"\"\n  }\n]");
  // Deleting the last conversation leaves an empty array in the file; the file itself is not
  // removed.
  c.call("conversation_delete", {{"id", "main"}});
  c.call("conversation_delete", {{"id", "n"}});
  EXPECT_EQ(read_file(c.file()), "[]");
}

TEST(Conversations, MoveRegroupAndFork) {
  Convs c;
  for (const char* id : {"a", "b", "x", "c"}) c.call("conversation_create", {{"id", id}, {"title", id}});
  // Each conversation starts in its own pane. Regrouping takes the pane of `beside`, and `to` is a
  // place within that pane: 9 is past the end, so `b` and then `c` land after `a` and ahead of
  // `x`.
  c.call("conversation_regroup", {{"id", "b"}, {"beside", "a"}, {"to", 9}});
  c.call("conversation_regroup", {{"id", "c"}, {"beside", "a"}, {"to", 9}});
  EXPECT_EQ(c.order(), "a:a b:a c:a x:x");
  c.call("conversation_move", {{"id", "c"}, {"to", 0}});
  EXPECT_EQ(c.order(), "c:a a:a b:a x:x");
  c.call("conversation_move", {{"id", "c"}, {"to", 99}});
  EXPECT_EQ(c.order(), "a:a b:a c:a x:x");
  // An empty `beside` takes the conversation out of its group. It gets a pane named after itself
  // at the end of the list, even though `to` is 0.
  c.call("conversation_regroup", {{"id", "b"}, {"beside", ""}, {"to", 0}});
  EXPECT_EQ(c.order(), "a:a c:a x:x b:b");
  auto before = read_file(c.file());
  // An unknown neighbour and a move to the place already held both leave the file byte for byte as
  // it was.
  c.call("conversation_regroup", {{"id", "b"}, {"beside", "nobody"}, {"to", 0}});
  c.call("conversation_move", {{"id", "a"}, {"to", 0}});
  EXPECT_EQ(read_file(c.file()), before);

  // A fork joins its source's pane directly after the source, so the later fork stands before the
  // earlier one: `x`, then second, then first. Looking up a fork gives its source's id, and
  // looking up `x`, which is no fork, gives an empty string.
  auto first = create_fork_conversation(c.p.h.store(), c.p.id, "x", "  Fourche ");
  auto second = create_fork_conversation(c.p.h.store(), c.p.id, "x", "Deux");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->id.front(), 'f');
  EXPECT_EQ(first->title, "Fourche");
  EXPECT_EQ(c.order(), "a:a c:a x:x " + second->id + ":x " + first->id + ":x b:b");
  EXPECT_EQ(find_conversation(c.p.h.store(), c.p.id, first->id), "x");
  EXPECT_EQ(find_conversation(c.p.h.store(), c.p.id, "x"), "");
  EXPECT_EQ(create_fork_conversation(c.p.h.store(), c.p.id, "nope", "t").error(), "unknown conversation: nope");

  // The two commands treat an unknown project differently: a move answers an empty list, a rename
  // fails.
  EXPECT_EQ(c.p.h.text("conversation_move", {{"projectId", "zz"}, {"id", "a"}, {"to", 0}}), "[]");
  EXPECT_EQ(c.p.h.text("conversation_rename", {{"projectId", "zz"}, {"id", "a"}, {"title", "t"}}),
            "ERR: unknown project: zz");
}

TEST(Conversations, CorruptFileIsSetAsideAndParallelCreatesLoseNothing) {
  Convs c;
  // Well-formed JSON is not enough: a key repeated within one object makes the file count as
  // corrupt. It is read as empty, and its exact bytes are kept in the `.bak` file.
  write_file(c.file(), "[{\"id\":\"a\",\"id\":\"b\",\"title\":\"t\"}]");
  EXPECT_EQ(c.call("conversations_list"), "[]");
  c.call("conversation_create", {{"id", "z"}, {"title", "z"}});
  EXPECT_EQ(read_file(c.p.root / ".pellow-marsk" / "conversations.json.bak"),
            "[{\"id\":\"a\",\"id\":\"b\",\"title\":\"t\"}]");

  // All conversations share one array in one file, so two creates that both started from the same
  // old content would lose one of them. Fifty parallel creates plus `z` must give 51.
  std::vector<std::future<std::string>> all;
  for (int i = 0; i < 50; ++i)
    all.push_back(std::async(std::launch::async, [&c, i] {
      return c.call("conversation_create", {{"id", "p" + std::to_string(i)}, {"title", "t"}});
    }));
  for (auto& f : all) f.get();
  EXPECT_EQ(json::parse(c.call("conversations_list")).size(), 51u);
}

// Same rule for the sessions: twelve starts at once share `sessions.json`, and each must leave its
// entry there and its connection in the state.
TEST(SessionRegistry, ParallelStartsLoseNoEntry) {
  AgentFixture f;
  std::vector<std::future<Result<ojson>>> all;
  for (int i = 0; i < 12; ++i)
    all.push_back(std::async(std::launch::async, [&f, i] { return f.start("c" + std::to_string(i), "conversation"); }));
  for (auto& r : all) ASSERT_TRUE(r.get().ok());
  EXPECT_EQ(json::parse(f.sessions_json()).size(), 12u);
  EXPECT_EQ(f.state().connections.size(), 12u);
}

TEST(SessionRegistry, KindsAndOddFiles) {
  AgentFixture f;
  // The odd shapes are passed over one by one. The plain string `S1` carries no kind and does not
  // disturb the `work` kept for that id, a numeric id is skipped, and the extra `fork` field
  // changes nothing.
  write_file(
      f.h().config_dir() / "sessions.json",
      R"({"p/b":{"id":"S1","kind":"work"},"p/a":"S1","p/c":{"id":5},"p/d":{"fork":true,"id":"S2","kind":"conversation"}})");
  EXPECT_EQ(read_session_kinds(f.h().app), (SessionKindMap{{"S1", "work"}, {"S2", "conversation"}}));
  // Valid JSON that is not an object is left in place, and the adoption still succeeds without
  // being recorded. Text that does not parse, as further down, is set aside as `.bak` and a new
  // registry begins.
  write_file(f.h().config_dir() / "sessions.json", "[1, 2]");
  ASSERT_TRUE(f.h().call("acp_adopt", {{"projectId", "p"}, {"conversation", "x"}, {"sessionId", "S"}}).ok());
  EXPECT_EQ(f.sessions_json(), "[1,2]");
  write_file(f.h().config_dir() / "sessions.json", "{nope");
  ASSERT_TRUE(f.h().call("acp_adopt", {{"projectId", "p"}, {"conversation", "x"}, {"sessionId", "S"}}).ok());
  EXPECT_EQ(f.sessions_json(), R"({"p/x":{"id":"S","kind":"conversation"}})");
  EXPECT_EQ(read_file(f.h().config_dir() / "sessions.json.bak"), "{nope");
}

// ---- Transcripts

TEST(Transcripts, WindowRuleAndFailures) {
  ProjectHarness p;
  // Written as `a_b` and read as `a-b`: the underscore becomes a hyphen in the file name, so both
  // ids lead to `transcript-a-b.json`.
  json w = {{"projectId", p.id}, {"conversation", "a_b"}, {"entries", json::array({{{"k", "é"}}})}};
  json r = {{"projectId", p.id}, {"conversation", "a-b"}};
  EXPECT_EQ(p.h.text("transcript_read", r), "[]");
  EXPECT_TRUE(fs::is_directory(p.root / ".pellow-marsk" / "logs"));
  ASSERT_TRUE(p.h.call("transcript_write", w, "launcher").ok());
  EXPECT_EQ(p.h.text("transcript_read", r), R"([{"k":"é"}])");
  EXPECT_EQ(read_file(p.root / ".pellow-marsk" / "logs" / "transcript-a-b.json"), R"([{"k":"é"}])");

  // Once the project's window is open, its writes are the ones that count. The launcher's write
  // still answers ok but changes nothing; the same write under the window's label goes through.
  p.h.shell.windows["project:" + p.id] = WindowSpec{};
  w["entries"] = json::object();
  ASSERT_TRUE(p.h.call("transcript_write", w, "launcher").ok());
  EXPECT_EQ(p.h.text("transcript_read", r), R"([{"k":"é"}])");
  ASSERT_TRUE(p.h.call("transcript_write", w, "project:" + p.id).ok());
  EXPECT_EQ(p.h.text("transcript_read", r), "{}");

  write_file(p.root / ".pellow-marsk" / "logs" / "transcript-a-b.json", "{oops");
  EXPECT_EQ(p.h.text("transcript_read", r), "[]");

  // A `logs` that cannot hold files (a plain file here: tests may run as root).
  fs::remove_all(p.root / ".pellow-marsk" / "logs");
  write_file(p.root / ".pellow-marsk" / "logs", "x");
  auto failed = p.h.call("transcript_write", w, "project:" + p.id);
  ASSERT_FALSE(failed.ok());
  // The comparison stops at the fixed 14-character prefix, since the rest of the message depends
  // on the system.
  EXPECT_EQ(failed.error().substr(0, 14), "cannot write: ");
  EXPECT_EQ(p.h.text("transcript_read", {{"projectId", "zz"}, {"conversation", "a"}}), "[]");
  EXPECT_EQ(p.h.text("transcript_write", {{"projectId", "zz"}, {"conversation", "a"}, {"entries", 1}}), "null");
}

// A write without `replace` must bring at least as many entries as the file holds, counted up to
// 250. With 3 saved, 1 is refused; with 300 saved, 250 is enough; with 250 saved, 1 is refused
// again. `replace` lifts the rule, which is how a clear gets through.
TEST(Transcripts, OnlyAClearLeavesFewerEntriesThanSaved) {
  ProjectHarness p;
  json r = {{"projectId", p.id}, {"conversation", "c"}};
  auto write = [&](json entries, bool replace) {
    json w = {{"projectId", p.id}, {"conversation", "c"}, {"entries", std::move(entries)}};
    if (replace) w["replace"] = true;
    return p.h.call("transcript_write", w, "launcher");
  };
  ASSERT_TRUE(write(json::array({1, 2, 3}), false).ok());
  auto shorter = write(json::array({3}), false);
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error(), "transcript not written: 1 entries would replace 3");
  EXPECT_EQ(p.h.text("transcript_read", r), "[1,2,3]");
  ASSERT_TRUE(write(json::array({1, 2, 3, 4}), false).ok());
  ASSERT_TRUE(write(json::array(), true).ok());
  EXPECT_EQ(p.h.text("transcript_read", r), "[]");
  // A page keeps the last 250 entries: a longer saved transcript takes a write of 250.
  json many = json::array();
  for (int i = 0; i < 300; ++i) many.push_back(i);
  ASSERT_TRUE(write(many, false).ok());
  json kept = json::array();
  for (int i = 50; i < 300; ++i) kept.push_back(i);
  ASSERT_TRUE(write(kept, false).ok());
  EXPECT_FALSE(write(json::array({1}), false).ok());
}

// A page sends only what its turn added, after the entries the file holds; the kept count drops
// the oldest as a page drops them. A file holding another count refuses it, unchanged.
TEST(Transcripts, AnAdditionGoesAfterTheEntriesTheFileHolds) {
  ProjectHarness p;
  json r = {{"projectId", p.id}, {"conversation", "c"}};
  // `after` is the count the sender believes the file holds. It must match exactly, and a
  // transcript not yet written counts as 0.
  auto add = [&](json entries, std::uint64_t after) {
    return p.h.call("transcript_write",
                    {{"projectId", p.id}, {"conversation", "c"}, {"entries", entries}, {"after", after}}, "launcher");
  };
  ASSERT_TRUE(add(json::array({1, 2}), 0).ok());
  ASSERT_TRUE(add(json::array({3}), 2).ok());
  EXPECT_EQ(p.h.text("transcript_read", r), "[1,2,3]");
  // The file now holds 3 entries, so an addition meant to follow 2 is out of date. Accepting it
  // would put the entry in the wrong place or store a turn twice.
  auto stale = add(json::array({9}), 2);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), "transcript not written: it holds 3 entries, not 2");
  EXPECT_EQ(p.h.text("transcript_read", r), "[1,2,3]");
  json many = json::array();
  for (int i = 4; i <= 300; ++i) many.push_back(i);
  // 3 held plus 297 added make 300; the 50 oldest drop out, leaving 51 to 300. The count is
  // checked against what the file held before the cut.
  ASSERT_TRUE(add(many, 3).ok());
  json kept = json::parse(p.h.text("transcript_read", r));
  ASSERT_EQ(kept.size(), 250u);
  EXPECT_EQ(kept.front(), 51);
  EXPECT_EQ(kept.back(), 300);
}
