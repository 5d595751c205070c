/*
 * Exercises the token counting of agent session logs, from a single JSON line up to the summary of
 * a whole project. The tests write logs, scan_session_usage adds their complete lines to a
 * SessionScan, and the usage_read command turns a project's scans into totals and rows by model,
 * source, tool and session. One-shot runs take another way in: record_oneshot_usage appends
 * entries to the project's own usage.jsonl, which the same summary includes. Scans outlive a call,
 * in memory through UsageCache and on disk through an index, so many tests change the files
 * between calls and depend on the order of those steps. The index tests compare the summary with a
 * separate recount and damage the stored bytes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "agent_logs.hpp"
#include "usage/usage.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// A million of each kind makes every price per million tokens show up as plain dollars. At 5 in
// and 25 out, the cost is 5 + 6.25 for the cache write + 0.5 for the cache read + 25 = 36.75.
json million_each() {
  return {{"input_tokens", 1'000'000},
          {"cache_creation_input_tokens", 1'000'000},
          {"cache_read_input_tokens", 1'000'000},
          {"output_tokens", 1'000'000}};
}

// Append mode keeps the bytes already there, so the log grows as it does under a running agent.
// The stream closes on return, which flushes the bytes before the next scan reads the file.
void append(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

// The members are initialised in the order they are declared: id needs h and root, and folder
// needs the project that id has added. Reordering the declarations would use members before they
// exist.
struct AppProject {
  Harness h;
  fs::path root;
  std::string id;
  fs::path folder;
  AppProject() : root(h.env.dir.path / "dev" / "app"), id(h.add_project(root)), folder(agent_folder(h, root)) {}
  // Goes through the command rather than the scanner, so caching and the index take part. A failed
  // call is reported here and gives a null value, so the caller's comparisons fail too instead of
  // reading a result that is not there.
  ojson usage() {
    auto r = h.call("usage_read", {{"projectId", id}});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : ojson();
  }
};

// The pointer leads into rows, so it may be used on a temporary only within the same expression.
// It is null when no row has that name, and callers dereference it without a check. Each row must
// have a "name", because the const lookup cannot add one.
const ojson* row(const ojson& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r["name"] == name) return &r;
  return nullptr;
}

}  // namespace

TEST(UsageScan, CountsAssistantLinesByTheLogRules) {
  // The six counts are in the order messages, input, five-minute cache writes, one-hour cache
  // writes, cache reads, output. The case with both cache writes shows it: {1, 0, 7, 9, 4, 5}. In
  // the first case an empty cache_creation object is enough to make the older total of 100
  // ignored.
  struct Case {
    const char* what;
    std::string line;
    UsageCounts counts;  // under the only (model, origin) expected; messages 0: no entry
    std::string model, origin;
    std::uint64_t sidechains;
  } cases[] = {
      {"cache_creation object wins",
       R"({"type":"assistant","message":{"model":"m","usage":{"cache_creation":{},"cache_creation_input_tokens":100,"input_tokens":3}}})",
       {1, 3, 0, 0, 0, 0},
       "m",
       "cli",
       0},
      {"legacy cache writes",
       R"({"type":"assistant","entrypoint":"sdk-py","message":{"model":"m","usage":{"cache_creation_input_tokens":100}}})",
       {1, 0, 100, 0, 0, 0},
       "m",
       "sdk",
       0},
      {"both cache writes",
       R"({"type":"assistant","message":{"model":"m","usage":{"cache_creation":{"ephemeral_5m_input_tokens":7,"ephemeral_1h_input_tokens":9},"cache_read_input_tokens":4,"output_tokens":5}}})",
       {1, 0, 7, 9, 4, 5},
       "m",
       "cli",
       0},
      {"negative and fractional counts",
       R"({"type":"assistant","message":{"model":"m","usage":{"input_tokens":-5,"output_tokens":2.5,"cache_read_input_tokens":"3"}}})",
       {1, 0, 0, 0, 0, 0},
       "m",
       "cli",
       0},
      {"no model",
       R"({"type":"assistant","message":{"usage":{"input_tokens":1}}})",
       {1, 1, 0, 0, 0, 0},
       "unknown model",
       "cli",
       0},
      {"usage not an object",
       R"({"type":"assistant","message":{"model":"m","usage":7}})",
       {1, 0, 0, 0, 0, 0},
       "m",
       "cli",
       0},
      {"sidechain without usage", R"({"type":"assistant","isSidechain":true,"message":{"model":"m"}})", {}, "", "", 1},
      {"user line naming assistant",
       R"({"type":"user","message":{"role":"assistant","usage":{"input_tokens":1}}})",
       {},
       "",
       "",
       0},
      {"not JSON", R"({"type":"assistant", oops)", {}, "", "", 0},
      {"invalid UTF-8 is replaced, the line still counts",
       "{\"type\":\"assistant\",\"x\":\"\xff\",\"message\":{\"model\":\"m\",\"usage\":{\"input_tokens\":2}}}",
       {1, 2, 0, 0, 0, 0},
       "m",
       "cli",
       0},
      {"an integer beyond 64 bits",
       R"({"type":"assistant","message":{"model":"m","usage":{"input_tokens":99999999999999999999,"output_tokens":1}}})",
       {1, 0, 0, 0, 0, 1},
       "m",
       "cli",
       0},
      {"the last of duplicate keys",
       R"({"type":"user","type":"assistant","message":{"model":"a","model":"b","usage":{"input_tokens":1}}})",
       {1, 1, 0, 0, 0, 0},
       "b",
       "cli",
       0},
      {"CRLF line end",
       "{\"type\":\"assistant\",\"message\":{\"model\":\"m\",\"usage\":{\"output_tokens\":3}}}\r",
       {1, 0, 0, 0, 0, 3},
       "m",
       "cli",
       0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    fs::path log = dir.path / "s.jsonl";
    // The user line in front means the scan must step over a line that does not count before it
    // reaches the case.
    write_file(log, "{\"type\":\"user\"}\n" + c.line + "\n");
    SessionScan scan;
    scan_session_usage(log, scan);
    // A refused line is consumed as well. If the offset stopped before it, each later scan would
    // read it again and never get past it.
    EXPECT_EQ(scan.offset, fs::file_size(log)) << c.what;
    EXPECT_EQ(scan.sidechains, c.sidechains) << c.what;
    // No entry differs from an entry of zeros: usage that is not an object still counts one
    // message, while a sidechain line without usage raises only sidechains and leaves counts
    // empty.
    if (c.counts.messages == 0) {
      EXPECT_TRUE(scan.counts.empty()) << c.what;
      continue;
    }
    // This has to be an assertion that stops the test, since the next lines dereference begin(),
    // which an empty map does not allow.
    ASSERT_EQ(scan.counts.size(), 1u) << c.what;
    EXPECT_EQ(scan.counts.begin()->first, (ModelOrigin{c.model, c.origin})) << c.what;
    EXPECT_EQ(scan.counts.begin()->second, c.counts) << c.what;
  }
}

// The reply's type is looked for sixteen bytes at a time: it must be found at every place in such
// a block and in a log's last bytes, and its near misses in prose must not count.
TEST(UsageScan, AReplyIsFoundWhereverItsTypeFallsAndNearMissesAreNotReplies) {
  TempDir dir;
  fs::path log = dir.path / "s.jsonl";
  // The near misses are a word cut short, a quoted letter, a plural in quotes and the bare word.
  // Inside a JSON string their quotes are escaped, so none of them is the quoted type itself.
  std::string prose =
      jline({{"type", "user"}, {"message", {{"content", "\"assistan\" \"a\" \"assistants\" assistant"}}}});
  std::string reply = jline(assistant_line("m", {{"output_tokens", 1}}));
  // Forty pads take the first reply's type through each of the sixteen alignments at least twice.
  // The second reply has both pads before it, so its type moves by two bytes at each step.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    // A key in front moves the type by one byte each time; the second reply ends the log.
    std::string moved = R"({"pad":")" + std::string(pad, 'x') + R"(",)" + reply.substr(1);
    write_file(log, prose + moved + prose + moved);
    SessionScan scan;
    scan_session_usage(log, scan);
    ASSERT_EQ(scan.counts.size(), 1u) << pad;
    EXPECT_EQ(scan.counts.at({"m", "cli"}).messages, 2u) << pad;
  }
}

TEST(UsageScan, OnlyCompleteLinesAndLinesLongerThanTheReadBuffer) {
  TempDir dir;
  fs::path log = dir.path / "s.jsonl";
  std::string line = jline(assistant_line("claude-opus-4-1", {{"output_tokens", 1}}));
  // Twenty bytes of a second copy of the line stand for a write still under way.
  std::string part = line.substr(0, 20);
  write_file(log, line + part);
  SessionScan scan;
  scan_session_usage(log, scan);
  // The offset stays at the start of the unfinished line, not at the end of the file. That lets a
  // later scan read the line whole once the rest has arrived.
  EXPECT_EQ(scan.offset, line.size());
  scan_session_usage(log, scan);  // nothing new
  EXPECT_EQ(scan.offset, line.size());
  append(log, line.substr(20));
  scan_session_usage(log, scan);
  // The third scan resumes at line.size(), finds the joined line and adds its one output token to
  // the one counted before.
  EXPECT_EQ(scan.offset, 2 * line.size());
  EXPECT_EQ(scan.counts.begin()->second.output, 2u);

  // A 9 MB assistant line among others: read across several chunks, counted once.
  json big = assistant_line("claude-haiku-4", {{"input_tokens", 5}});
  big["message"]["content"] = json::array({{{"type", "text"}, {"text", std::string(9'000'000, 'z')}}});
  write_file(log, line + jline(big) + line);
  // A new scan is needed because the old one still holds the offset and counts of the former
  // contents.
  SessionScan fresh;
  scan_session_usage(log, fresh);
  EXPECT_EQ(fresh.offset, fs::file_size(log));
  EXPECT_EQ(fresh.counts.at({"claude-haiku-4", "cli"}).input, 5u);
  // The same line stands twice in the log and counts twice: it names no message id, so nothing
  // marks the second as a repeat.
  EXPECT_EQ(fresh.counts.at({"claude-opus-4-1", "cli"}).messages, 2u);

  SessionScan missing;
  // A starting offset other than zero tells a scan left alone from one that was reset: a log that
  // cannot be opened must change nothing.
  missing.offset = 3;
  scan_session_usage(dir.path / "absent.jsonl", missing);
  EXPECT_EQ(missing.offset, 3u);
}

// The agent's CLI writes one line per content block of a reply (thinking, text, tool use), each
// with the reply's message id, its request id and the reply's whole usage.
std::string cli_reply_lines(const std::string& msg, const std::string& req, const std::vector<const char*>& blocks,
                            const json& usage, bool sidechain = false) {
  std::string out;
  // Each line repeats the whole usage, so adding up lines would multiply it: a reply of 40 output
  // tokens in three blocks would come to 120. No entrypoint is written, which puts these replies
  // under the origin "cli".
  for (const char* block : blocks) {
    json content = std::string(block) == "tool_use"
                       ? json{{"type", "tool_use"}, {"id", "toolu_" + msg}, {"name", "Read"}, {"input", json::object()}}
                       : json{{"type", block}, {block, "…"}};
    out += jline({{"parentUuid", "p"},
                  {"isSidechain", sidechain},
                  {"userType", "external"},
                  {"sessionId", "s"},
                  {"version", "2.0.14"},
                  {"message",
                   {{"id", msg},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", "claude-sonnet-4-5-20250929"},
                    {"content", json::array({content})},
                    {"stop_reason", nullptr},
                    {"usage", usage}}},
                  {"requestId", req},
                  {"type", "assistant"},
                  {"uuid", msg + block},
                  {"timestamp", "2025-10-01T10:00:00.000Z"}});
  }
  return out;
}

TEST(UsageScan, EachReplyCountsOnceHoweverManyLinesTheAgentWroteForIt) {
  // The 200 cache writes appear both as the old total and in the cache_creation object. Only the
  // object may count, or the five replies would show 2000 cache writes instead of 1000.
  json usage = {{"input_tokens", 3},
                {"cache_creation_input_tokens", 200},
                {"cache_read_input_tokens", 1000},
                {"cache_creation", {{"ephemeral_5m_input_tokens", 200}, {"ephemeral_1h_input_tokens", 0}}},
                {"output_tokens", 40}};
  std::string tool_result =
      jline(user_line(json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "ok"}}})));
  AppProject p;
  fs::path log = p.folder / "s1.jsonl";
  // Five replies in eight assistant lines, as measured on the CLI's own logs.
  write_file(log, jline(user_line("bonjour", "cli")) +
                      cli_reply_lines("msg_1", "req_1", {"thinking", "text", "tool_use"}, usage) + tool_result +
                      cli_reply_lines("msg_2", "req_2", {"text", "tool_use"}, usage) + tool_result +
                      cli_reply_lines("msg_3", "req_3", {"tool_use"}, usage) + tool_result +
                      cli_reply_lines("msg_4", "req_4", {"text"}, usage) +
                      // The same message id under another request is another reply.
                      cli_reply_lines("msg_4", "req_5", {"text"}, usage));
  // The eight lines hold 3 + 2 + 1 + 1 + 1 blocks. Counted by line the input would be 24; counted
  // by reply it is 5 times 3, or 15.
  auto u = p.usage();
  EXPECT_EQ(u["total"]["messages"], 5);
  EXPECT_EQ(u["total"]["input"], 15);
  EXPECT_EQ(u["total"]["cacheWrite"], 1000);
  EXPECT_EQ(u["total"]["cacheRead"], 5000);
  EXPECT_EQ(u["total"]["output"], 200);
  // The model costs 3 in and 15 out per million, a cache write 1.25 times and a cache read 0.1
  // times the input price. One reply is 9 + 750 + 300 + 600 = 1659 millionths of a dollar, and
  // five make 0.008295.
  EXPECT_DOUBLE_EQ(u["total"]["cost"].get<double>(), 5 * (3 * 3 + 200 * 3 * 1.25 + 1000 * 3 * 0.1 + 40 * 15) / 1e6);

  // A later block of a reply already counted adds nothing, even read by a later scan; a new
  // reply does, and so does each line that names no message id.
  append(log, cli_reply_lines("msg_4", "req_5", {"tool_use"}, usage));
  // The scan has to keep the keys of replies from earlier calls, because this block is read from
  // the old offset without the line that first counted its reply.
  EXPECT_EQ(p.usage()["total"]["messages"], 5);
  append(log, cli_reply_lines("msg_6", "req_6", {"text", "tool_use"}, usage) +
                  jline(assistant_line("claude-sonnet-4-5-20250929", {{"output_tokens", 1}})) +
                  jline(assistant_line("claude-sonnet-4-5-20250929", {{"output_tokens", 1}})));
  auto later = p.usage();
  // Five replies from before, one for the two lines of msg_6, and one for each of the two lines
  // without a message id.
  EXPECT_EQ(later["total"]["messages"], 8);
  EXPECT_EQ(later["total"]["output"], 6 * 40 + 2);
  EXPECT_EQ(p.usage().dump(), later.dump());

  // A sub-agent's reply in three lines is one sub-agent answer.
  write_file(p.folder / "s2.jsonl", cli_reply_lines("msg_s", "req_s", {"thinking", "text", "tool_use"}, usage, true));
  auto side = p.usage();
  // Sub-agent answers follow the same rule as messages: three marked lines with one message id and
  // request id make one.
  EXPECT_EQ(side["sidechains"], 1);
  EXPECT_EQ((*row(side["bySession"], "s2"))["messages"], 1);

  // A fork's log begins with copies of its parent's replies, marked as such: they are the
  // parent's, and only the fork's own replies count in it.
  std::string copied = cli_reply_lines("msg_1", "req_1", {"thinking", "text", "tool_use"}, usage);
  std::string marked, line;
  for (std::istringstream in(copied); std::getline(in, line);) {
    // The mark is set on each copied line, since each line has to show by itself that it belongs
    // to the parent.
    json o = json::parse(line);
    o["forkedFrom"] = {{"sessionId", "s1"}, {"messageUuid", "u"}};
    marked += jline(o);
  }
  write_file(p.folder / "s3.jsonl", marked + cli_reply_lines("msg_f", "req_f", {"text"}, usage));
  auto forked = p.usage();
  EXPECT_EQ((*row(forked["bySession"], "s3"))["messages"], 1);
  // Eight from s1, one from s2 and the fork's own one. Counting the copies would give 11, because
  // replies are told apart within a session and not across sessions.
  EXPECT_EQ(forked["total"]["messages"], 10);
  fs::remove(p.folder / "s3.jsonl");

  // Read again from the start after a truncation: the replies seen before count again, once.
  write_file(log, cli_reply_lines("msg_1", "req_1", {"thinking", "text"}, usage));
  // The reset must drop the keys of seen replies along with the counts. If the keys stayed, msg_1
  // would be taken for a repeat and the session would show no message at all.
  EXPECT_EQ((*row(p.usage()["bySession"], "s1"))["messages"], 1);

  // The one-shot record counts the same way.
  TempDir dir;
  fs::path run = dir.path / "run.jsonl";
  write_file(run, cli_reply_lines("msg_r", "req_r", {"text", "tool_use", "text"}, usage));
  // The project folder has to exist beforehand, because recording does not create it; only the
  // folder for the log inside it is made.
  fs::create_directory(dir.path / "proj");
  record_oneshot_usage(dir.path / "proj", "title", run);
  auto entry = parse_entry(read_file(dir.path / "proj" / ".pellow-marsk" / "usage.jsonl"));
  ASSERT_TRUE(entry);
  // The one reply in three lines gives 200 five-minute writes and no one-hour writes, so the
  // stored entry keeps the two kinds apart although the summary shows them as one figure.
  EXPECT_EQ(entry->counts, (UsageCounts{1, 3, 200, 0, 1000, 40}));
}

TEST(UsageRead, ASessionsSubAgentLogsCountAsPartOfIt) {
  json usage = {{"input_tokens", 1'000'000}, {"output_tokens", 10}};
  AppProject p;
  fs::path log = p.folder / "s1.jsonl";
  // The session's own log gives one reply and no sidechain; the others come from the folder that
  // bears the log's name without its extension.
  write_file(log, jline(user_line("bonjour", "cli")) + cli_reply_lines("msg_1", "req_1", {"text", "tool_use"}, usage));
  fs::path subagents = p.folder / "s1" / "subagents";
  fs::create_directories(subagents / "workflows" / "run-1");
  // The sub-agent's two replies, the first in three lines; a workflow's agent one folder deeper.
  write_file(subagents / "agent-a1.jsonl",
             jline(user_line("find the bug", "cli")) +
                 cli_reply_lines("msg_a", "req_a", {"thinking", "text", "tool_use"}, usage, true) +
                 cli_reply_lines("msg_b", "req_b", {"text"}, usage, true));
  write_file(subagents / "workflows" / "run-1" / "agent-w1.jsonl",
             cli_reply_lines("msg_w", "req_w", {"text"}, usage, true));
  // Valid reply lines in a file with another extension are not read, so msg_x must not show up in
  // the totals.
  write_file(subagents / "notes.txt", cli_reply_lines("msg_x", "req_x", {"text"}, usage, true));
  // Another session's folder is not this one's.
  fs::create_directories(p.folder / "s2" / "subagents");
  // There is no s2.jsonl beside this folder, so it makes no session of its own either.
  write_file(p.folder / "s2" / "subagents" / "agent-z.jsonl", cli_reply_lines("msg_z", "req_z", {"text"}, usage, true));

  auto u = p.usage();
  EXPECT_EQ(u["sessions"], 1);
  EXPECT_EQ(u["sidechains"], 3);
  // These are msg_1, msg_a, msg_b and msg_w, of which the last three are sub-agent answers. At a
  // million input tokens each, the input is 4,000,000.
  EXPECT_EQ(u["total"]["messages"], 4);
  EXPECT_EQ(u["total"]["input"], 4'000'000);
  EXPECT_EQ(u["bySession"].size(), 1u);
  EXPECT_EQ((*row(u["bySession"], "s1"))["messages"], 4);
  EXPECT_EQ(p.usage().dump(), u.dump());  // read once

  // A reply the agent also wrote into the session's own log counts once; a part appended later
  // is read from where the last call stopped.
  append(log, cli_reply_lines("msg_b", "req_b", {"text"}, usage, true));
  append(subagents / "agent-a1.jsonl", cli_reply_lines("msg_c", "req_c", {"text", "tool_use"}, usage, true));
  auto later = p.usage();
  // Only msg_c is new. The keys are shared by a session's log and its parts, so msg_b found again
  // in the main log adds neither a message nor a sidechain.
  EXPECT_EQ(later["total"]["messages"], 5);
  EXPECT_EQ(later["sidechains"], 4);

  // A part found shorter than what was read: the whole session is counted again, once.
  write_file(subagents / "agent-a1.jsonl", cli_reply_lines("msg_a", "req_a", {"text"}, usage, true));
  // A SessionScan has one set of counts for the log and its parts together, so the share of a
  // single part cannot be taken out. One part that shrank therefore restarts the session, and
  // msg_c, no longer in any file, disappears.
  auto reset = p.usage();
  EXPECT_EQ(reset["total"]["messages"], 4);  // msg_1, msg_b (in the session's log), msg_w, msg_a
  EXPECT_EQ(reset["sidechains"], 3);

  // A one-shot run's sub-agents are part of its record.
  TempDir dir;
  fs::path run = dir.path / "run.jsonl";
  write_file(run, cli_reply_lines("msg_r", "req_r", {"text"}, usage));
  fs::create_directories(dir.path / "run" / "subagents");
  write_file(dir.path / "run" / "subagents" / "agent-r.jsonl",
             cli_reply_lines("msg_q", "req_q", {"text"}, usage, true));
  fs::create_directory(dir.path / "proj");
  record_oneshot_usage(dir.path / "proj", "title", run);
  auto entry = parse_entry(read_file(dir.path / "proj" / ".pellow-marsk" / "usage.jsonl"));
  ASSERT_TRUE(entry);
  // One reply from the run's own log and one from the folder named after it.
  EXPECT_EQ(entry->counts.messages, 2u);
}

TEST(UsagePrices, TableAndTotals) {
  // The pair is dollars per million tokens, input first and output second.
  EXPECT_EQ(model_price("claude-opus-4-1"), (std::pair<double, double>{5, 25}));
  EXPECT_EQ(model_price("claude-fable-1"), (std::pair<double, double>{10, 50}));
  EXPECT_EQ(model_price("claude-haiku-4-5"), (std::pair<double, double>{1, 5}));
  // A name that starts with "claude-" is not enough, and the match is case-sensitive. Such models
  // have no price instead of a guessed one.
  EXPECT_FALSE(model_price("claude-3-5-sonnet"));
  EXPECT_FALSE(model_price("Claude-opus-4"));
  // The counts are one message, then a million each of input, five-minute writes, reads and
  // output, with no one-hour writes. The uncached cost charges the cached tokens as plain input: 3
  // times 5 plus 25 is 40.
  auto t = price_totals({{"claude-opus-4-1", {1, 1'000'000, 1'000'000, 0, 1'000'000, 1'000'000}}});
  EXPECT_DOUBLE_EQ(t.cost, 36.75);
  EXPECT_DOUBLE_EQ(t.cost_uncached, 40);
  EXPECT_FALSE(t.partial);
  auto empty = price_totals({});
  EXPECT_EQ(empty.cost, 0);
  EXPECT_FALSE(empty.partial);
}

TEST(UsageRead, CostsIncrementalReadsTruncationAndUnpricedModels) {
  AppProject p;
  fs::path log = p.folder / "s1.jsonl";
  write_file(log, jline(user_line("bonjour")) + jline(assistant_line("claude-opus-4-1", million_each())));
  auto first = p.usage();
  EXPECT_DOUBLE_EQ(first["total"]["cost"].get<double>(), 36.75);
  EXPECT_DOUBLE_EQ(first["total"]["costUncached"].get<double>(), 40);
  EXPECT_EQ(first["total"]["messages"], 1);
  EXPECT_EQ(first["total"]["cacheWrite"], 1'000'000);
  EXPECT_EQ(first["sessions"], 1);
  EXPECT_EQ(p.usage().dump(), first.dump());  // nothing counted twice

  // A line without its "\n" counts once it is finished, and only once.
  std::string line = jline(assistant_line("claude-opus-4-1", {{"output_tokens", 10}}));
  append(log, line.substr(0, line.size() - 1));
  // The reply is complete JSON by now, but without its line feed it is still treated as being
  // written.
  EXPECT_EQ(p.usage()["total"]["output"], 1'000'000);
  append(log, "\n");
  EXPECT_EQ(p.usage()["total"]["output"], 1'000'010);
  EXPECT_EQ(p.usage()["total"]["output"], 1'000'010);

  // Truncated between calls: counted again from its start.
  write_file(log, jline(assistant_line("claude-3-5-sonnet", {{"input_tokens", 4}})));
  // The new log is shorter than the offset already read, which is what reveals the truncation. The
  // old million of output must be gone, not added to.
  auto after = p.usage();
  EXPECT_EQ(after["total"]["messages"], 1);
  EXPECT_EQ(after["total"]["input"], 4);
  // A model without a price still has its tokens counted, but adds nothing to the cost. The
  // partial flag and the list of unpriced names tell the reader that the sum is too low.
  EXPECT_EQ(after["total"]["partial"], true);
  EXPECT_EQ(after["unpriced"].dump(), R"(["claude-3-5-sonnet"])");
  EXPECT_EQ(after["byModel"][0]["partial"], true);
  EXPECT_EQ(after["byModel"][0]["cost"], 0.0);

  // The order of keys is part of the result: ojson keeps the order of insertion, so a moved field
  // would change the output.
  std::vector<std::string> keys;
  for (auto it = after.begin(); it != after.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "byModel", "bySource", "byTool", "bySession", "sessions",
                                            "sidechains", "unpriced"}));
  keys.clear();
  for (auto it = after["byModel"][0].begin(); it != after["byModel"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "messages", "input", "cacheWrite", "cacheRead", "output", "cost",
                                            "costUncached", "partial"}));

  // An unknown project gives the empty summary and no error. The costs are floating-point numbers
  // even at zero, hence 0.0 beside counts written as 0.
  auto empty = p.h.call("usage_read", {{"projectId", "0123456789abcdef"}});
  EXPECT_EQ(empty->dump(), empty_usage_summary().dump());
  EXPECT_EQ(
      empty->dump(),
      R"({"total":{"messages":0,"input":0,"cacheWrite":0,"cacheRead":0,"output":0,"cost":0.0,"costUncached":0.0,"partial":false},"byModel":[],"bySource":[],"byTool":[],"bySession":[],"sessions":0,"sidechains":0,"unpriced":[]})");
}

TEST(UsageRead, SourcesSessionsToolsAndRowOrder) {
  AppProject p;
  auto web = agent_folder(p.h, p.root, "-web");
  auto kinds = std::make_shared<FixedKinds>();
  // The kinds decide the source of replies that came through the SDK: work becomes "execution" and
  // conversation stays "conversation". Replies with the origin "cli" count as "terminal" whatever
  // the session's kind, so work-1 is split between two sources.
  kinds->map = {{"work-1", "work"}, {"talk-1", "conversation"}};
  p.h.app->manage<SessionKinds>(kinds);
  json haiku = {{"input_tokens", 1'000'000}};  // $1
  json opus = {{"output_tokens", 1'000'000}};  // $25
  write_file(p.folder / "work-1.jsonl", jline(assistant_line("claude-haiku-4", haiku, "sdk-ts")) +
                                            jline(assistant_line("claude-haiku-4", haiku, "cli")));
  write_file(p.folder / "talk-1.jsonl", jline(assistant_line("claude-opus-4-1", opus, "sdk-ts")));
  // The same id in another folder of the project: two logs, one row.
  write_file(web / "talk-1.jsonl", jline(assistant_line("claude-haiku-4", haiku, "sdk-ts")));
  // The lines name no message id, so writing the same one twice gives two messages and two
  // sidechains.
  json side = assistant_line("claude-haiku-4", haiku);
  side["isSidechain"] = true;
  write_file(web / "other.jsonl", jline(side) + jline(side));
  // The CRLF end, the empty line and the last line without a line feed are accepted. The entries
  // with no "at", with "at" twice or with a negative message count are dropped one by one, without
  // losing those after them. Four entries remain, with 1 + 2 + 1 + 3 = 7 messages.
  write_file(
      p.root / ".pellow-marsk" / "usage.jsonl",
      R"({"at":"2025-01-01T10:00:00","label":"title","model":"claude-haiku-4","messages":1,"input":1000000,"write_5m":0,"write_1h":0,"read":0,"output":0})"
      "\r\n\n"
      R"({"label":"title","model":"claude-haiku-4","messages":1,"input":1,"write_5m":0,"write_1h":0,"read":0,"output":0})"
      "\n"
      R"({"at":"x","at":"y","label":"title","model":"m","messages":1,"input":1,"write_5m":0,"write_1h":0,"read":0,"output":0})"
      "\n"
      R"({"at":"x","label":"commits","model":"claude-haiku-4","messages":-1,"input":1,"write_5m":0,"write_1h":0,"read":0,"output":0})"
      "\n"
      R"({"at":"x","label":"commits","model":"claude-sonnet-4","messages":2,"input":1000000,"write_5m":0,"write_1h":0,"read":0,"output":0})"
      "\n"
      // Two labels at the same cost: the one with more messages first, whatever their names.
      R"({"at":"x","label":"branch","model":"claude-haiku-4","messages":1,"input":500000,"write_5m":0,"write_1h":0,"read":0,"output":0})"
      "\n"
      R"({"at":"x","label":"review","model":"claude-haiku-4","messages":3,"input":500000,"write_5m":0,"write_1h":0,"read":0,"output":0})");
  auto u = p.usage();
  // Four logs are counted although there are three session rows, since the two talk-1 logs share
  // one.
  EXPECT_EQ(u["sessions"], 4);
  EXPECT_EQ(u["sidechains"], 2);
  auto names = [](const ojson& rows) {
    std::string s;
    for (const auto& r : rows) s += r["name"].get<std::string>() + "=" + std::to_string(r["messages"].get<int>()) + " ";
    return s;
  };
  // By cost, then by messages.
  EXPECT_EQ(names(u["bySource"]), "conversation=2 tool=7 terminal=3 execution=1 ");
  // The costs are 3, 1, 0.5 and 0.5 dollars. The equal pair is settled by messages, which puts
  // review with three before branch with one.
  EXPECT_EQ(names(u["byTool"]), "commits=2 title=1 review=3 branch=1 ");
  EXPECT_EQ(names(u["bySession"]), "talk-1=2 other=2 work-1=2 ");
  // The haiku messages are five from session logs and five from tool entries, worth 7 dollars in
  // all.
  EXPECT_EQ(names(u["byModel"]), "claude-opus-4-1=1 claude-haiku-4=10 claude-sonnet-4=2 ");
  EXPECT_DOUBLE_EQ((*row(u["bySource"], "tool"))["cost"].get<double>(), 5);
  EXPECT_DOUBLE_EQ(u["total"]["cost"].get<double>(), 25 + 7 + 3);
  EXPECT_EQ(u["unpriced"].dump(), "[]");

  // Without a home folder the project's own usage log still counts.
  EnvOverride unset("HOME", nullptr);
  auto homeless = p.usage();
  // The session logs are found through the home folder, which is looked up again in this call: the
  // four logs found earlier are not served from memory.
  EXPECT_EQ(homeless["sessions"], 0);
  EXPECT_EQ(names(homeless["bySource"]), "tool=7 ");
}

TEST(UsageRecord, OneShotRunAppendsOneLinePerModel) {
  TempDir dir;
  fs::path root = dir.path / "proj";
  fs::path log = dir.path / "run.jsonl";
  // The haiku replies have two origins, and a record is kept by model alone, so they merge into
  // one line with 2 messages and 3 + 2 = 5 input tokens.
  write_file(log, jline(user_line("q")) + jline(assistant_line("claude-haiku-4", {{"input_tokens", 3}})) +
                      jline(assistant_line("claude-sonnet-4", {{"output_tokens", 4}}, "sdk-ts")) +
                      jline(assistant_line("claude-haiku-4", {{"input_tokens", 2}}, "sdk-ts")));
  fs::create_directory(root);
  // The quote in the label checks that the entry is escaped; written raw, it would end the string
  // and spoil the line.
  record_oneshot_usage(root, "ti\"tle", log);
  std::string text = read_file(root / ".pellow-marsk" / "usage.jsonl");
  std::vector<std::string> lines;
  // Only pieces ended by a line feed are collected, so an entry written without one would be
  // absent from the count below.
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 2u) << text;
  // A set, so the test does not depend on the order in which the models are written.
  std::set<std::string> rest;
  std::string stamp;
  for (const auto& l : lines) {
    ASSERT_EQ(l.substr(0, 7), "{\"at\":\"");
    // The opening {"at":" takes 7 characters and the time 19, which puts the closing quote at 26
    // and the rest at 27. The time varies from run to run, so it is compared only between the
    // lines of one run.
    std::string at = l.substr(7, 19);
    if (stamp.empty()) stamp = at;
    EXPECT_EQ(at, stamp);
    rest.insert(l.substr(27));
  }
  EXPECT_EQ(
      rest,
      (std::set<std::string>{
          R"(,"label":"ti\"tle","model":"claude-haiku-4","messages":2,"input":5,"write_5m":0,"write_1h":0,"read":0,"output":0})",
          R"(,"label":"ti\"tle","model":"claude-sonnet-4","messages":1,"input":0,"write_5m":0,"write_1h":0,"read":0,"output":4})"}));
  EXPECT_TRUE(parse_entry(lines[0]));

  fs::path other = dir.path / "other";
  write_file(log, jline(user_line("q")) + jline({{"type", "assistant"}, {"message", {{"model", "m"}}}}));
  // An assistant line without usage counts nothing, and an absent log counts nothing either.
  // Neither may leave a folder behind.
  record_oneshot_usage(other, "title", log);
  record_oneshot_usage(other, "title", dir.path / "absent.jsonl");
  EXPECT_FALSE(fs::exists(other));
  // A project folder that is gone is not made again for a count.
  write_file(log, jline(assistant_line("claude-haiku-4", {{"input_tokens", 3}})));
  record_oneshot_usage(other, "title", log);
  EXPECT_FALSE(fs::exists(other));
}

namespace {

// What the usage summary must say of the logs as they are now, counted apart from the scanner:
// every assistant line of a session's files parsed whole, each reply (message id, request id)
// once per session.
struct Recount {
  std::uint64_t messages = 0, input = 0, output = 0, read = 0, sidechains = 0;
  std::map<std::string, std::uint64_t> by_session;
};

// Expects each assistant line to carry a message id and a request id, as cli_reply_lines writes
// them; a line without them would throw here.
Recount recount(const fs::path& folder) {
  Recount r;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() != ".jsonl") continue;
    std::string id = e.path().stem().string();
    std::vector<fs::path> files{e.path()};
    fs::path parts = folder / id / "subagents";
    // Most sessions have no such folder, and iterating over one that does not exist would throw.
    if (fs::exists(parts))
      for (const auto& p : fs::recursive_directory_iterator(parts))
        if (p.path().extension() == ".jsonl") files.push_back(p.path());
    // The sets live for one session and all its files. A reply repeated in a part counts once,
    // while the same key in another session counts again.
    std::set<std::string> seen, sides;
    for (const auto& f : files) {
      std::istringstream in(read_file(f));
      for (std::string line; std::getline(in, line);) {
        // getline reaches the end of the file only when the last piece has no line feed. After a
        // finished last line this loop ends at the next read instead.
        if (in.eof()) break;  // no line feed yet: not written whole
        json o = json::parse(line, nullptr, false);
        if (!o.is_object() || o.value("type", "") != "assistant") continue;
        std::string key = o["message"]["id"].get<std::string>() + "/" + o["requestId"].get<std::string>();
        // Tested before the check for repeats and with its own set, so a reply first seen on an
        // unmarked line still counts as a sidechain when a later line marks it.
        if (o.value("isSidechain", false) && sides.insert(key).second) ++r.sidechains;
        if (!seen.insert(key).second) continue;
        // The figures come from the first line of a reply; later lines are skipped before their
        // usage is looked at.
        const json& u = o["message"]["usage"];
        ++r.messages, ++r.by_session[id];
        r.input += u["input_tokens"].get<std::uint64_t>();
        r.output += u["output_tokens"].get<std::uint64_t>();
        r.read += u["cache_read_input_tokens"].get<std::uint64_t>();
      }
    }
  }
  return r;
}

// The rows are compared as a whole map, so a session too many or too few fails as well as a wrong
// figure. The trace names the step, since one test calls this many times.
void expect_exact(const ojson& u, const Recount& r, const char* when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(u["total"]["messages"], r.messages);
  EXPECT_EQ(u["total"]["input"], r.input);
  EXPECT_EQ(u["total"]["output"], r.output);
  EXPECT_EQ(u["total"]["cacheRead"], r.read);
  EXPECT_EQ(u["sidechains"], r.sidechains);
  std::map<std::string, std::uint64_t> rows;
  for (const auto& row : u["bySession"]) rows[row["name"]] = row["messages"];
  EXPECT_EQ(rows, r.by_session);
}

// Replies [from, to) of a log, each in one to three lines, between user lines of some kilobytes.
std::string replies(const std::string& tag, int from, int to, bool sidechain = false) {
  std::string out;
  for (int i = from; i < to; ++i) {
    out += jline(user_line(std::string(1500 + 97 * (i % 7), 'a' + i % 26), "cli"));
    // The figures grow with i, so a lost or doubled reply changes the sums by an amount of its
    // own. Reply 11, for example, has 12 input, 111 read and 113 output tokens.
    json usage = {{"input_tokens", i + 1}, {"cache_read_input_tokens", 100 + i}, {"output_tokens", 10 * i + 3}};
    std::vector<const char*> blocks{"text", "tool_use", "thinking"};
    // One, two or three lines in turn: i = 0 keeps only "text", and i = 2 keeps all three blocks.
    blocks.resize(1 + i % 3);
    // The text depends only on the tag, i and the sidechain flag. The same tag from 0 to 2
    // therefore yields the exact beginning of the range from 0 to 12, which the rewrites below
    // rely on.
    out += cli_reply_lines(tag + std::to_string(i), "req_" + tag + std::to_string(i), blocks, usage, sidechain);
  }
  return out;
}

void age_files(const fs::path& folder) {
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
}

}  // namespace

TEST(UsageIndex, FiguresStayExactAcrossStartsAsLogsGrowShrinkAndAreRewritten) {
  AppProject p;
  const fs::path& f = p.folder;
  auto log = [&](const std::string& id) { return f / (id + ".jsonl"); };
  for (int s = 0; s < 8; ++s) write_file(log("s" + std::to_string(s)), replies("m" + std::to_string(s) + "_", 0, 12));
  fs::create_directories(f / "s1" / "subagents");
  write_file(f / "s1" / "subagents" / "agent-a.jsonl", replies("sa_", 0, 5, true));
  std::string half = replies("half_", 0, 1);
  // The cut falls inside the assistant line, after a complete user line. The reply may not count
  // until its last twenty bytes arrive.
  append(log("s7"), half.substr(0, half.size() - 20));  // a line being written
  expect_exact(p.usage(), recount(f), "first run");
  fs::path index_folder = p.h.env.cache_home / Harness::identity_folder() / "usage";
  // One project has one index file, which the loops below then damage.
  ASSERT_EQ(std::distance(fs::directory_iterator(index_folder), fs::directory_iterator()), 1);

  // Between two runs: grown, shrunk, rewritten with the same beginning and longer, removed,
  // added, a part grown and a part added, a reply's later line, a partial line finished.
  p.h.app->state<UsageCache>()->forget();
  // With the memory forgotten, the next call starts from the index on disk, as a restarted process
  // would. The files are changed before that call, so the stored offsets and marks no longer fit
  // all of them.
  append(log("s0"), replies("m0_", 12, 15));
  write_file(log("s2"), replies("m2_", 0, 2));
  // The new log has 16 replies against 12 before and starts with the same three. Its size alone
  // looks like growth, and resuming at the old offset would mix old counts with the middle of new
  // text.
  write_file(log("s3"), replies("m3_", 0, 3) + replies("n3_", 20, 33));
  fs::remove(log("s4"));
  write_file(log("s8"), replies("m8_", 0, 4));
  append(f / "s1" / "subagents" / "agent-a.jsonl", replies("sa_", 5, 7, true));
  fs::create_directories(f / "s1" / "subagents" / "workflows");
  write_file(f / "s1" / "subagents" / "workflows" / "agent-w.jsonl", replies("sw_", 0, 2, true));
  // Reply 11 already has its three lines, so this one repeats a known key with other figures. It
  // must add nothing, and the key has to come back from the index for that to hold.
  append(log("s6"), cli_reply_lines("m6_11", "req_m6_11", {"tool_use"}, {{"input_tokens", 1}, {"output_tokens", 1}}));
  append(log("s7"), half.substr(half.size() - 20));
  expect_exact(p.usage(), recount(f), "second run");

  // The same process again, then a restart over a damaged index.
  append(log("s0"), replies("m0_", 15, 16));
  // Nothing is forgotten before this call, so it is the scans in memory that must notice the
  // rewrite.
  write_file(log("s5"), replies("x5_", 0, 20));
  expect_exact(p.usage(), recount(f), "third call");
  for (const auto& e : fs::directory_iterator(index_folder)) write_file(e.path(), "pellow-marsk usage index 1\nxx");
  // Without this the call would be answered from memory and the damaged file would not be put to
  // the test.
  p.h.app->state<UsageCache>()->forget();
  expect_exact(p.usage(), recount(f), "damaged index");

  // One stored figure changed in the index: its checksum refuses it, and the logs are read again.
  for (const auto& e : fs::directory_iterator(index_folder)) {
    std::string bytes = read_file(e.path());
    // One bit is flipped and the length stays the same, so a check of the size or the header would
    // not notice.
    bytes[bytes.size() / 2] ^= 1;
    write_file(e.path(), bytes);
  }
  p.h.app->state<UsageCache>()->forget();
  expect_exact(p.usage(), recount(f), "edited index");

  // A log rewritten with its size and modification time kept is seen by its change time. The
  // marks are taken once the change times are out of the racy window, so they are trusted.
  age_files(f);
  // The wait has to follow age_files: setting a modification time itself renews the change time,
  // and this cannot be set back.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  p.h.app->state<UsageCache>()->forget();
  expect_exact(p.usage(), recount(f), "aged files");
  auto time = fs::last_write_time(log("s5"));
  // The filler has the size of the log and no line feed, so it holds no complete line and both
  // counts find no reply in it.
  std::string garbage(fs::file_size(log("s5")), 'z');
  write_file(log("s5"), garbage);
  // Writing the filler moved the modification time, so it is put back. Size and time now match the
  // stored mark and only the change time differs.
  fs::last_write_time(log("s5"), time);
  p.h.app->state<UsageCache>()->forget();
  auto rewritten = p.usage();
  expect_exact(rewritten, recount(f), "rewritten with the same size and time");
  // Of s0 to s7 only s4 was removed, and s8 was added. The log of s5 still counts as a session
  // although it has no reply and therefore no row.
  EXPECT_EQ(rewritten["sessions"], 8);
}

TEST(UsageIndex, DecodingRefusesWhatItDidNotWrite) {
  SessionScan scan;
  // The values differ from each other, so two fields swapped in encoding or decoding would show in
  // the comparison.
  scan.counts[{"claude-opus-4-1", "cli"}] = {2, 3, 4, 5, 6, 7};
  scan.offset = 99, scan.sidechains = 1, scan.seen = {2, 8, 40};
  scan.parts["/l/s/subagents/a.jsonl"] = 12;
  scan.marks["/l/s.jsonl"] = {99, 5, 6, 41, 7, 8};
  std::string bytes = encode_usage_index({{"/l/s.jsonl", &scan}});
  auto back = decode_usage_index(bytes);
  ASSERT_TRUE(back);
  const SessionScan& b = back->at("/l/s.jsonl");
  EXPECT_EQ(b.counts, scan.counts);
  EXPECT_EQ(b.seen, scan.seen);
  EXPECT_EQ(b.parts, scan.parts);
  EXPECT_EQ(b.marks, scan.marks);
  EXPECT_EQ(b.offset, 99u);
  // Cut anywhere, grown, or claiming more items than it holds: nothing.
  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_usage_index(bytes.substr(0, n))) << n;
  EXPECT_FALSE(decode_usage_index(bytes + "x"));
  std::string huge = bytes;
  // The position is counted from the length of the header line, so this text has to stay equal to
  // the one the encoder writes. With a header of another length, a different byte would be
  // changed.
  huge[std::string_view("pellow-marsk usage index 2\n").size() + 8] = '\xff';
  EXPECT_FALSE(decode_usage_index(huge));
  // One stored count changed (7 output tokens made 8): the checksum no longer matches.
  std::uint64_t seven = 7;
  // The bytes of a 64-bit 7 as this machine stores them, searched for in the index. With the low
  // byte first, setting the first byte to 8 turns the 7 into 8 and leaves its neighbours alone.
  std::string_view word(reinterpret_cast<const char*>(&seven), sizeof seven);
  std::string edited = bytes;
  auto at = edited.find(word);
  ASSERT_NE(at, std::string::npos);
  edited[at] = 8;
  EXPECT_FALSE(decode_usage_index(edited));
}

TEST(UsageRead, TheAgentsOwnStandInRepliesAreNoModel) {
  AppProject p;
  // Even with no tokens, such a reply would raise the message count and, having no price, mark the
  // total as partial.
  json zero = {{"input_tokens", 0}, {"output_tokens", 0}};
  write_file(p.folder / "s1.jsonl", jline(assistant_line("claude-opus-4-1", {{"output_tokens", 5}})) +
                                        jline(assistant_line("<synthetic>", zero)) +
                                        jline(assistant_line("<synthetic>", zero, "sdk-ts")));
  auto u = p.usage();
  EXPECT_EQ(u["total"]["messages"], 1);
  EXPECT_EQ(u["total"]["partial"], false);
  EXPECT_EQ(u["unpriced"].dump(), "[]");
  // Stops the test when there is no row, since the next line reads the first one.
  ASSERT_EQ(u["byModel"].size(), 1u);
  EXPECT_EQ(u["byModel"][0]["name"], "claude-opus-4-1");
}
