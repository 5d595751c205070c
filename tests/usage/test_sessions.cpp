/*
 * Writes small agent logs, one JSON record per line, and checks what the session code lists, reads
 * back and deletes. The tests that go through commands first add a project to a Harness, because
 * the id it returns selects the log folders, whose names derive from the project's path through
 * agent_project_key. The others call read_session_summary or read_session_tail directly on a log
 * in a temporary folder. Listing rests on the summary, so a log that yields no summary has no row,
 * while the tail turns the last records into items. File times matter too, since they set the
 * order of the list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "agent_logs.hpp"
#include "core/text.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Moves a log into the past, so that order by age doesn't depend on how fast the test writes its
// files.
void set_mtime(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// Collects the ids into a set, so a comparison ignores the order of the list and would not notice
// a duplicate.
std::set<std::string> ids_of(const ojson& list) {
  std::set<std::string> out;
  for (const auto& s : list) out.insert(s["id"].get<std::string>());
  return out;
}

}  // namespace

TEST(Sessions, ListsTheProjectsFoldersWithTitlePreviewOriginAndKind) {
  Harness h;
  fs::path root = h.env.dir.path / "dev" / "app";
  auto id = h.add_project(root);
  std::string long_message(300, 'x');
  auto app = agent_folder(h, root);
  auto web = agent_folder(h, root, "-web");
  auto apple = agent_folder(h, h.env.dir.path / "dev" / "apple");
  // The key of "apple" is the key of "app" plus "le". A match on the bare prefix would pull in the
  // other project's sessions, whereas the "-web" folder must be found.
  ASSERT_EQ(apple.filename().string(), agent_project_key(root) + "le");

  // The padding and the 300 characters test trimming and cutting together: the spaces go first,
  // then 160 characters stay.
  write_file(app / "s-long.jsonl", jline(user_line("  " + long_message + "  ", "sdk-ts")));
  write_file(web / "s-title.jsonl",
             jline({{"type", "ai-title"}, {"aiTitle", "  Réparer le menu  "}}) +
                 jline(user_line(json::array({{{"type", "text"}, {"text", "salut"}}}), "claude-vscode")));
  write_file(apple / "s-apple.jsonl", jline(user_line("autre projet")));
  // Both messages start with "<" once trimmed, so neither can serve as a preview. With no title
  // either, the session must be left out.
  write_file(app / "s-markup.jsonl",
             jline(user_line("<command-name>/clear</command-name>")) + jline(user_line("  <local>  ")));
  // The extension is matched with its case, so this valid record in a ".JSONL" file is not a
  // session.
  write_file(app / "Notes.JSONL", jline(user_line("pas un journal")));
  // The unreadable first line must be skipped without losing the record after it.
  write_file(app / "s-plain.jsonl",
             "not json\n" + jline(user_line("Tu réponds depuis pellow-marsk, le poste de travail…\n---\n\nbonjour")));
  // Ages of 10, 20 and 30 seconds fix the order s-title, s-plain, s-long. The files that must stay
  // out keep their fresh times, so they would come first if they were listed.
  set_mtime(app / "s-long.jsonl", 30);
  set_mtime(web / "s-title.jsonl", 10);
  set_mtime(app / "s-plain.jsonl", 20);

  // The kinds must be managed before the list is asked for. An id absent from the map gets an
  // empty kind, and "other", which has no log, must not create a row.
  auto kinds = std::make_shared<FixedKinds>();
  kinds->map = {{"s-long", "work"}, {"other", "conversation"}};
  h.app->manage<SessionKinds>(kinds);

  auto list = h.call("sessions_list", {{"projectId", id}});
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u) << list->dump();
  // Newest first.
  const auto& title = (*list)[0];
  EXPECT_EQ(title["id"], "s-title");
  EXPECT_EQ(title["title"], "Réparer le menu");
  EXPECT_EQ(title["preview"], "salut");
  EXPECT_EQ(title["origin"], "cli");
  EXPECT_EQ(title["kind"], "");
  EXPECT_EQ(title["size"], fs::file_size(web / "s-title.jsonl"));
  EXPECT_EQ((*list)[1]["id"], "s-plain");
  EXPECT_EQ((*list)[1]["origin"], "");          // no entrypoint: unknown
  EXPECT_EQ((*list)[1]["preview"], "bonjour");  // the person's words, not the situation brief
  const auto& longest = (*list)[2];
  EXPECT_EQ(longest["id"], "s-long");
  EXPECT_EQ(longest["preview"], std::string(160, 'x'));
  EXPECT_EQ(longest["origin"], "sdk");
  EXPECT_EQ(longest["kind"], "work");
  std::vector<std::string> keys;
  for (auto it = longest.begin(); it != longest.end(); ++it) keys.push_back(it.key());
  // Compared position by position, so the order of the keys is checked as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "started", "title", "preview", "size", "origin", "kind"}));
  auto started = longest["started"].get<std::string>();
  // The start is a string of milliseconds that follows the file's modification time, here 30
  // seconds ago. The 5 seconds of tolerance absorb the run time of the test.
  EXPECT_NEAR(std::stod(started) / 1000.0, double(now_secs() - 30), 5.0);

  // An unknown project gives an empty list here, not an error.
  EXPECT_EQ(h.text("sessions_list", {{"projectId", "0123456789abcdef"}}), "[]");
  {
    // Without a usable home there is nowhere to look for logs: empty and unset both give an empty
    // list.
    EnvOverride empty("HOME", "");
    EXPECT_EQ(h.text("sessions_list", {{"projectId", id}}), "[]");
  }
  {
    EnvOverride unset("HOME", nullptr);
    EXPECT_EQ(h.text("sessions_list", {{"projectId", id}}), "[]");
  }
}

TEST(Sessions, TheListReadAgainSeesEveryChangeOfALog) {
  Harness h;
  fs::path root = h.env.dir.path / "app";
  auto id = h.add_project(root);
  auto folder = agent_folder(h, root);
  // The first titles and their capital versions are all four letters long, so a rewrite can leave
  // the file size unchanged.
  auto titled = [](const std::string& title) { return jline({{"type", "ai-title"}, {"aiTitle", title}}); };
  write_file(folder / "s-a.jsonl", titled("aaaa"));
  write_file(folder / "s-b.jsonl", titled("bbbb"));
  write_file(folder / "s-c.jsonl", titled("cccc"));
  write_file(folder / "s-d.jsonl", titled("dddd"));
  // Past the racy window, so that the summaries read next are kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto titles = [&] {
    std::map<std::string, std::string> out;
    auto listed = h.call("sessions_list", {{"projectId", id}});
    // A failed call becomes an empty array, so it shows up as a wrong map instead of a read of a
    // missing value.
    ojson list = listed.ok() ? *listed : ojson::array();
    for (const auto& s : list) out[s["id"]] = s["title"];
    return out;
  };
  // This first call reads all four logs, which gives the later one earlier summaries that it must
  // not reuse wrongly.
  ASSERT_EQ(titles().size(), 4u);
  // Rewritten with its size and modification time kept, grown, replaced by another file, removed.
  auto time = fs::last_write_time(folder / "s-a.jsonl");
  write_file(folder / "s-a.jsonl", titled("AAAA"));
  // Putting the old time back leaves size and modification time identical, so a check on those two
  // alone would still answer "aaaa".
  fs::last_write_time(folder / "s-a.jsonl", time);
  // The old title stays in the file, and the appended one wins because the last title counts.
  write_file(folder / "s-b.jsonl", read_file(folder / "s-b.jsonl") + titled("later"));
  write_file(folder / "new.tmp", titled("CCCC"));
  fs::rename(folder / "new.tmp", folder / "s-c.jsonl");
  fs::remove(folder / "s-d.jsonl");
  EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"s-a", "AAAA"}, {"s-b", "later"}, {"s-c", "CCCC"}}));
}

TEST(Sessions, KeysGiveOneDashPerCharacter) {
  EXPECT_EQ(agent_project_key("/home/u/dev/app"), "-home-u-dev-app");
  // Five dashes follow "caf": one each for é, the space, the two Japanese characters and the
  // slash. Counting bytes would give more, and the folder would not be found.
  EXPECT_EQ(agent_project_key("/home/u/café 日本/my app"), "-home-u-caf-----my-app");
  // The invalid byte counts as one character. The literal is split because "b" is a hexadecimal
  // digit and would otherwise join the escape.
  EXPECT_EQ(agent_project_key(std::string("/a\xff") + "b"), "-a-b");

  Harness h;
  fs::path root = h.env.dir.path / "dev" / "café";
  auto id = h.add_project(root);
  write_file(agent_folder(h, root) / "s1.jsonl", jline(user_line("ici")));
  EXPECT_EQ(ids_of(*h.call("sessions_list", {{"projectId", id}})), std::set<std::string>{"s1"});
}

TEST(Sessions, SummaryStopsAtFourHundredLinesAndKeepsTheLastTitle) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += jline(user_line("<noise>"));
  write_file(dir.path / "late.jsonl", lines + jline(user_line("trop tard")));
  EXPECT_FALSE(read_session_summary(dir.path / "late.jsonl"));
  write_file(dir.path / "titles.jsonl",
             jline({{"type", "ai-title"}, {"aiTitle", "un"}}) + jline({{"type", "ai-title"}, {"aiTitle", "deux"}}));
  auto s = read_session_summary(dir.path / "titles.jsonl");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "deux");
  EXPECT_EQ(s->preview, "");
  // Only the first block with a text is looked at.
  write_file(dir.path / "blocks.jsonl", jline(user_line(json::array({{{"text", "<ide>"}}, {{"text", "vrai"}}}))));
  EXPECT_FALSE(read_session_summary(dir.path / "blocks.jsonl"));
}

// The program's own prompts as it sends them, each with the words the person wrote: the list and
// a resumed tab's history show those words, never the program's framing around them.
TEST(Sessions, ProgramPromptsReadAsThePersonsWords) {
  TempDir dir;
  auto rows = json::parse(read_file(fs::path(PM_TEST_FIXTURES) / "sessions" / "program_prompts.json"));
  // Guards against a fixture with too few rows, with which the loop below could pass while
  // checking almost nothing.
  ASSERT_GE(rows.size(), 6u);
  const std::string brief =
      "Tu réponds depuis pellow-marsk, le poste de travail du projet « app ».\n\nTâches : aucune.";
  for (const auto& row : rows) {
    const std::string from = row["from"], person = row["person"], sent = row["sent"];
    fs::path log = dir.path / (from + ".jsonl");
    // The same prompt is sent twice, once behind the brief and its "---" separator and once bare.
    // The summary uses the first, and the tail must reduce both to the same words.
    write_file(log, jline(user_line(brief + "\n---\n\n" + sent, "sdk-ts")) + jline(user_line(sent)));
    auto s = read_session_summary(log);
    ASSERT_TRUE(s) << from;
    EXPECT_EQ(s->preview, take_chars(person, 160)) << from;
    auto tail = read_session_tail(log, 1'000'000, 10);
    ASSERT_EQ(tail.size(), 2u) << from;
    for (const auto& item : tail) EXPECT_EQ(item["text"], person) << from;
  }
}

TEST(SessionTail, ItemsOfAssistantAndUserRecords) {
  TempDir dir;
  fs::path log = dir.path / "s.jsonl";
  // Covers the edge cases of assistant blocks: a blank text gives no item, leading spaces are
  // kept, a tool without a name is titled "outil", and one without an id gets an empty id.
  json blocks = json::array({{{"type", "thinking"}, {"thinking", "je réfléchis"}},
                             {{"type", "text"}, {"text", "  premier"}},
                             {{"type", "text"}, {"text", " \n "}},
                             {{"type", "text"}, {"text", "second"}},
                             {{"type", "tool_use"}, {"id", "t1"}, {"input", json::object()}},
                             {{"type", "tool_use"}, {"name", "Read"}}});
  // User text is trimmed, unlike the assistant's, and the texts of one record are joined by a line
  // break around the tool result. A record with only a tool result, markup or broken JSON adds
  // nothing.
  write_file(log, jline(user_line("  hello  ")) + jline({{"type", "assistant"}, {"message", {{"content", blocks}}}}) +
                      jline(user_line(json::array({{{"type", "text"}, {"text", "a"}},
                                                   {{"type", "tool_result"}, {"content", "x"}},
                                                   {{"type", "text"}, {"text", "b"}}}))) +
                      jline(user_line(json::array({{{"type", "tool_result"}, {"content", "x"}}}))) +
                      jline(user_line("<system-reminder>")) + "{broken\n");
  std::string got;
  for (const auto& item : read_session_tail(log, 1'000'000, 100)) got += item.dump() + "\n";
  EXPECT_EQ(got,
            "{\"kind\":\"user\",\"text\":\"hello\"}\n"
            "{\"kind\":\"thought\",\"text\":\"je réfléchis\"}\n"
            "{\"kind\":\"agent\",\"text\":\"  premier\"}\n"
            "{\"kind\":\"agent\",\"text\":\"second\"}\n"
            "{\"id\":\"t1\",\"kind\":\"tool\",\"status\":\"completed\",\"title\":\"outil\"}\n"
            "{\"id\":\"\",\"kind\":\"tool\",\"status\":\"completed\",\"title\":\"Read\"}\n"
            "{\"kind\":\"user\",\"text\":\"a\\nb\"}\n");
}

TEST(SessionTail, WindowsLimitsAndIdentifiers) {
  Harness h;
  fs::path root = h.env.dir.path / "dev" / "app";
  auto id = h.add_project(root);
  auto folder = agent_folder(h, root);
  auto tail = [&](const std::string& session, std::uint64_t limit) {
    return h.call("session_tail", {{"projectId", id}, {"sessionId", session}, {"limit", limit}});
  };

  // 3 MB whose last 1,000,000 bytes start exactly on a line: that line still goes.
  std::string head = jline(user_line("ouverture"));
  std::string big;
  while (big.size() < 2'000'000) big += jline(user_line(std::string(1000, 'f')));
  std::string kept = jline(user_line("gardé"));
  std::string last = jline(user_line("dernier"));
  std::size_t overhead = jline(user_line("")).size();
  // The filler is whatever remains of 1,000,000 bytes after the two last lines and the record's
  // own wrapping, since each "q" takes one byte in JSON.
  std::string first = jline(user_line(std::string(1'000'000 - kept.size() - last.size() - overhead, 'q')));
  ASSERT_EQ(first.size() + kept.size() + last.size(), 1'000'000u);
  write_file(folder / "big.jsonl", head + big + first + kept + last);
  auto items = tail("big", 10);
  ASSERT_TRUE(items.ok()) << items.error();
  ASSERT_EQ(items->size(), 2u) << items->dump().substr(0, 200);
  EXPECT_EQ((*items)[0]["text"], "gardé");
  EXPECT_EQ((*items)[1]["text"], "dernier");
  // A short log keeps its first line.
  write_file(folder / "short.jsonl", head + last);
  // The whole file fits in the window, so its start is a true line start and nothing is dropped.
  EXPECT_EQ(tail("short", 10)->size(), 2u);

  // The last 1,000,000 bytes are the end of one record: the 8,000,000-byte window is read.
  std::string huge = jline(
      {{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", std::string(1'500'000, 'h')}}}}}}});
  write_file(folder / "huge.jsonl", head + huge);
  items = tail("huge", 10);
  ASSERT_EQ(items->size(), 2u);
  // The wider window covers the whole file of about 1.5 MB, so the opening line is kept too.
  EXPECT_EQ((*items)[0]["text"], "ouverture");
  EXPECT_EQ((*items)[1]["kind"], "agent");

  // 500 items, limit 200: the newest 200, oldest first.
  std::string many;
  for (int i = 0; i < 500; ++i) many += jline(user_line("m" + std::to_string(i)));
  write_file(folder / "many.jsonl", many);
  items = tail("many", 200);
  ASSERT_EQ(items->size(), 200u);
  // 500 items less the limit of 200 leaves m300 as the oldest one returned.
  EXPECT_EQ((*items)[0]["text"], "m300");
  EXPECT_EQ((*items)[199]["text"], "m499");
  EXPECT_EQ(tail("many", 0)->dump(), "[]");
  // A missing log reads as an empty tail, not as an error.
  EXPECT_EQ(tail("absent", 10)->dump(), "[]");

  // Separators, a double dot anywhere, an empty id, an accent and a space are each refused before
  // a path is built from them.
  for (const char* bad : {"../x", "a/b", "a\\b", "", "a..b", "é", "a b"}) {
    auto r = tail(bad, 10);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "identifier refused");
  }
  // The unknown project is settled before the identifier is looked at, so the bad id brings no
  // error.
  EXPECT_EQ(h.text("session_tail", {{"projectId", "0123456789abcdef"}, {"sessionId", "../x"}, {"limit", 5}}), "[]");
  // Goes round the tail helper, whose unsigned parameter would turn -1 into a huge limit before
  // the command saw it.
  EXPECT_TRUE(h.text("session_tail", {{"projectId", id}, {"sessionId", "many"}, {"limit", -1}}).rfind("ERR: ", 0) == 0);
}

TEST(SessionDelete, RemovesTheLogAndItsFolderOnce) {
  Harness h;
  fs::path root = h.env.dir.path / "dev" / "app";
  auto id = h.add_project(root);
  auto folder = agent_folder(h, root);
  auto web = agent_folder(h, root, "-web");
  write_file(folder / "abc-1.jsonl", jline(user_line("x")));
  // The folder named after the session holds nested content, so its removal has to be recursive.
  write_file(folder / "abc-1" / "tool-results" / "r.txt", "résultat");
  write_file(folder / "keep.jsonl", jline(user_line("y")));

  json args{{"projectId", id}, {"sessionId", "abc-1"}};
  EXPECT_EQ(h.text("session_delete", args), "null");
  EXPECT_FALSE(fs::exists(folder / "abc-1.jsonl"));
  EXPECT_FALSE(fs::exists(folder / "abc-1"));
  EXPECT_TRUE(fs::exists(folder / "keep.jsonl"));
  EXPECT_EQ(h.text("session_delete", args), "ERR: session introuvable");
  // The same id in two folders: one deletion each.
  write_file(folder / "abc-1.jsonl", jline(user_line("x")));
  write_file(web / "abc-1.jsonl", jline(user_line("z")));
  EXPECT_EQ(h.text("session_delete", args), "null");
  // Exactly one of the two logs must be left. Which one goes first is not fixed by the test.
  EXPECT_NE(fs::exists(folder / "abc-1.jsonl"), fs::exists(web / "abc-1.jsonl"));
  EXPECT_EQ(h.text("session_delete", args), "null");
  EXPECT_EQ(h.text("session_delete", args), "ERR: session introuvable");
  EXPECT_EQ(h.text("session_delete", {{"projectId", id}, {"sessionId", "../keep"}}), "ERR: identifier refused");
  // Here too the project is checked before the identifier, but deletion reports an unknown project
  // as an error where the tail answers with an empty list.
  EXPECT_EQ(h.text("session_delete", {{"projectId", "0123456789abcdef"}, {"sessionId", "../keep"}}),
            "ERR: unknown project: 0123456789abcdef");
}
