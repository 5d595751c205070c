/*
 * Tests the task board from the Markdown file format up to the commands and agent operations that
 * change it. Most tests build a Board, which owns a harness with one project, send commands
 * through it, and compare the answer with the files on disk and with the number of change events.
 * Where an agent would be asked, a CannedQuery is registered with the app first, so the answer is
 * fixed and the requests can be inspected. Several tests depend on the order of their calls,
 * because each step starts from the state the previous one left on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "core/ports/oneshot.hpp"
#include "harness.hpp"
#include "tasks/agent_ops.hpp"
#include "tasks/start_offers.hpp"
#include "tasks/task.hpp"
#include "tasks/tasks.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// A harness with one project whose tasks live below its data folder. The time zone is set to UTC
// for the whole process, so times converted through the C library do not depend on the machine
// running the tests.
struct Board {
  Board() {
    setenv("TZ", "UTC", 1);
    tzset();
    root = h.env.dir.path / "shop";
    id = h.add_project(root);
  }
  fs::path dir() const { return root / ".pellow-marsk" / "tasks"; }
  fs::path file(const std::string& task) const { return dir() / (task + ".md"); }
  // The project id is filled in only when the caller gave none, which lets a test pass "nope" to
  // reach the unknown project path.
  Result<ojson> call(const std::string& cmd, json args) {
    if (!args.contains("projectId")) args["projectId"] = id;
    return h.call(cmd, args);
  }
  // Turns either outcome into one string. A success becomes "OK " followed by its JSON, so a
  // command that should have failed shows its answer in the test output, and "OK null" can be used
  // to expect success.
  std::string err(const std::string& cmd, json args) {
    auto r = call(cmd, std::move(args));
    return r.ok() ? "OK " + r->dump() : r.error();
  }
  // The id, title and stamp overwrite the same keys in extra, which is meant for other fields such
  // as parent. A failed creation is reported and gives a null value, so the calling test
  // continues.
  ojson create(const std::string& task, const std::string& title, const std::string& stamp = "2026-01-01T12:00:00",
               json extra = json::object()) {
    extra["id"] = task;
    extra["title"] = title;
    extra["stamp"] = stamp;
    auto r = call("task_create", extra);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : ojson();
  }
  // Counts the events since the harness was built, not since the last call. Tests that need a
  // difference take the number before and after.
  std::size_t changed() { return h.shell.events_named("tasks://changed").size(); }

  Harness h;
  fs::path root;
  std::string id;
};

// Stands in for the agent client: it records each request, then returns the error if one is set,
// or else the answer. The error stays in force until the test clears it, and an untouched answer
// is an empty string. The lock covers run() only, so tests change the fields between calls.
struct CannedQuery : OneShotQuery {
  Result<std::string> run(const AppHandle&, const OneShotRequest& r) override {
    std::lock_guard lock(m);
    seen.push_back(r);
    if (error) return Err(*error);
    return answer;
  }
  std::mutex m;
  std::vector<OneShotRequest> seen;
  std::string answer;
  std::optional<std::string> error;
};

// Remark pairs as the page sends them: arrays of two texts (a braced list would make an object).
json pairs(const std::vector<std::pair<std::string, std::string>>& items) {
  json a = json::array();
  for (const auto& [k, v] : items) a.push_back(json::array({k, v}));
  return a;
}

// With an error code passed in, a folder that does not exist gives 0 instead of an exception, so
// the helper also works before a task was ever written.
std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

const char* kHead =
    "---\nid: 20260101120000\ntitle: Ligne un\nstate: en_attente\ncreated: S\nupdated: S\n---\n\n## Demande\n\n";

}  // namespace

TEST(TaskCommands, CreateWritesTheFileAndRefusesATakenOrUnsafeId) {
  Board b;
  // The text is trimmed at both ends, then its first line becomes the title while the whole
  // trimmed text becomes the request. The inner CR LF is kept in the request but does not reach
  // the title.
  auto t = b.create("20260101120000", "  Ligne un\r\nLigne deux  ", "S");
  EXPECT_EQ(t.dump(),
            R"({"id":"20260101120000","title":"Ligne un","state":"en_attente","created":"S","updated":"S",)"
            R"("request":"Ligne un\r\nLigne deux","result":"","notes":"","checks":[],"commit":"","parent":"",)"
            R"("born":"","capture":"","shot":"","goal":"","decisions":"","frontier":[],"grasp":"","touch":[],)"
            R"("proof":"","unsure":"","domain":[],"nature":""})");
  std::string text = read_file(b.file("20260101120000"));
  EXPECT_EQ(text.substr(0, std::string(kHead).size()), kHead);
  EXPECT_TRUE(text.ends_with("\n\n"));
  EXPECT_EQ(b.changed(), 1u);

  EXPECT_EQ(b.err("task_create", {{"id", "20260101120000"}, {"title", "autre"}, {"stamp", "T"}}),
            "task already exists: 20260101120000");
  EXPECT_EQ(read_file(b.file("20260101120000")), text);
  EXPECT_EQ(b.changed(), 1u);

  // These ids could not serve as a plain file name: a parent path, a colon, a lone dot, nothing at
  // all, and a backslash. The counts below show that no refused call left a file in the tasks
  // folder or beside it.
  for (std::string bad : {"../x", "a:b", ".", "", "a\\b"})
    EXPECT_EQ(b.err("task_create", {{"id", bad}, {"title", "t"}, {"stamp", "T"}}), "invalid task id: " + bad);
  EXPECT_EQ(b.err("task_create", {{"id", "x"}, {"title", " \n "}, {"stamp", "T"}}), "empty task");
  EXPECT_EQ(count_files(b.dir()), 1u);
  EXPECT_EQ(count_files(b.root / ".pellow-marsk"), 1u);
  EXPECT_EQ(b.changed(), 1u);

  // An id that is no plain file name is a missing task when loading.
  EXPECT_EQ(b.err("task_set_state", {{"id", "../tasks/20260101120000"}, {"state", "terminee"}, {"stamp", "T"}}),
            "cannot read: No such file or directory");
  // Commands match state names by exact case and refuse the rest. The file parser is more lenient:
  // there an unknown state reads as en_attente.
  EXPECT_NE(b.err("task_set_state", {{"id", "20260101120000"}, {"state", "Terminee"}, {"stamp", "T"}})
                .find("unknown variant `Terminee`"),
            std::string::npos);
  EXPECT_EQ(b.err("task_create", {{"id", "y"}, {"title", "t"}, {"stamp", "T"}, {"projectId", "nope"}}),
            "unknown project: nope");
  EXPECT_EQ(b.h.text("tasks_list", {{"projectId", "nope"}}), "ERR: unknown project: nope");
}

TEST(TaskFiles, OneLineValuesAndBodyTextsCannotBreakTheFile) {
  Task t;
  t.id = "20260101120000";
  t.title = "t";
  // A line break in a one-line value would start a new front matter line and could replace the id
  // or the state. Each CR or LF is written as one space, so "c\r\nstate" comes back with two
  // spaces and "p\nid" with one.
  t.parent = "p\nid: X";
  t.commit = "c\r\nstate: terminee";
  // Headings that the format itself uses get a no-break space after the ## wherever they appear,
  // even in mid-line, so a search for the real heading cannot match them. Another heading at the
  // start of a line, such as "## Résumé", gets a space in front instead.
  t.request = "voir ## Rendu plus bas\n## Demande bis";
  t.result = "Fait.\n## Résumé\n- un\n## À vérifier\n- [x] faux";
  t.touch = {"a ## Rendu b"};
  t.checks = {{"## Demande", false}};
  t.domain = {"ui\nid: Y"};
  auto back = parse_task_file(task_file_text(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "20260101120000");
  // Still the default state, although the commit text carried "state: terminee" on a line of its
  // own.
  EXPECT_EQ(back->state, TaskState::EnAttente);
  EXPECT_EQ(back->parent, "p id: X");
  EXPECT_EQ(back->commit, "c  state: terminee");
  EXPECT_EQ(back->domain, std::vector<std::string>{"ui id: Y"});
  EXPECT_EQ(back->request, "voir ##\u00A0Rendu plus bas\n##\u00A0Demande bis");
  EXPECT_EQ(back->result, "Fait.\n ## Résumé\n- un\n##\u00A0À vérifier\n- [x] faux");
  EXPECT_EQ(back->touch, std::vector<std::string>{"a ##\u00A0Rendu b"});
  ASSERT_EQ(back->checks.size(), 1u);
  EXPECT_FALSE(back->checks[0].done);
  EXPECT_EQ(back->notes, "");

  // A file written without the guard reads as it always did: the heading ends the section.
  std::string old =
      "---\nid: a\ntitle: t\n---\n\n## Demande\n\nvoir ## Rendu plus bas\n\n## Rendu\n\nFait.\n## Résumé\nx\n\n";
  // "## Rendu" first occurs inside the request. It does not end the request, since it is not at
  // the start of a line, but the result is read from that first occurrence up to the next heading,
  // which gives "plus bas" and not "Fait.".
  auto o = parse_task_file(old);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->request, "voir ## Rendu plus bas");
  EXPECT_EQ(o->result, "plus bas");
}

TEST(TaskFiles, ReadingIsLenientAsDocumented) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const std::optional<Task>&)> check;
  };
  // Closes the front matter and adds a blank line, so a case can append its sections directly.
  auto head = [](const std::string& front) { return "---\n" + front + "\n---\n\n"; };
  // Some rules pull in opposite directions. A byte order mark before the opening line is skipped,
  // but a blank line there makes the file unreadable. "id:X" without a space does not count as an
  // id, and a file without one is no task. For a repeated key the last value wins, while for a
  // repeated section the first wins.
  std::vector<Case> cases = {
      {"bom", "\xEF\xBB\xBF" + head("id: a\ntitle: t"), [](auto& t) { EXPECT_EQ(t->title, "t"); }},
      {"blank line first", "\n" + head("id: a"), [](auto& t) { EXPECT_FALSE(t); }},
      {"id without space", head("id:X\ntitle: t"), [](auto& t) { EXPECT_FALSE(t); }},
      {"no closing", "---\nid: a\n", [](auto& t) { EXPECT_FALSE(t); }},
      {"two titles", head("id: a\ntitle: un\ntitle: deux"), [](auto& t) { EXPECT_EQ(t->title, "deux"); }},
      {"state case", head("id: a\nstate: Terminee"), [](auto& t) { EXPECT_EQ(t->state, TaskState::EnAttente); }},
      {"crlf", "---\r\nid: a\r\nstate: bloquee\r\n---\r\n",
       [](auto& t) {
         EXPECT_EQ(t->id, "a");
         EXPECT_EQ(t->state, TaskState::Bloquee);
       }},
      {"domain pieces", head("id: a\ndomain: , a,, b ,"),
       [](auto& t) {
         // Splitting ", a,, b ," at the commas gives five pieces, of which three are empty and
         // dropped. The other two are trimmed.
         EXPECT_EQ(t->domain, (std::vector<std::string>{"a", "b"}));
       }},
      {"checks", head("id: a") + "## À vérifier\n\n- [X]mot\n- [ ] \n- [x] fait\n-[ ] non\n- [y] non\n",
       [](auto& t) {
         // Three of the five lines count. A capital X ticks the box, the text may follow the
         // bracket directly, and an empty text is kept. A dash without a space and a mark other
         // than x or a space are skipped.
         ASSERT_EQ(t->checks.size(), 3u);
         EXPECT_TRUE(t->checks[0].done);
         EXPECT_EQ(t->checks[0].text, "mot");
         EXPECT_EQ(t->checks[1].text, "");
         EXPECT_FALSE(t->checks[1].done);
         EXPECT_EQ(t->checks[2].text, "fait");
       }},
      {"sections anywhere, first wins",
       head("id: a") +
           "# T\n## Rendu\n\nr1\n## Demande\n\nq\n## Rendu\n\nr2\n## Ce que je vais toucher\n- a\n-b\n-  \n",
       [](auto& t) {
         // The sections come in an unusual order and the second "## Rendu" is ignored. Of the
         // three bullets only "- a" remains, as "-b" has no space after the dash and the last one
         // has no text.
         EXPECT_EQ(t->result, "r1");
         EXPECT_EQ(t->request, "q");
         EXPECT_EQ(t->touch, std::vector<std::string>{"a"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parse_task_file(c.text));
  }

  Board b;
  fs::create_directories(b.dir());
  write_file(b.file("blank"), "\n---\nid: blank\n---\n");
  // A file that exists but cannot be parsed gives another error than a missing one. The "none"
  // file used on the next line is created only further down, so this order matters.
  EXPECT_EQ(b.err("task_set_nature", {{"id", "blank"}, {"nature", "bug"}}), "unreadable task: blank");
  EXPECT_EQ(b.err("task_set_nature", {{"id", "none"}, {"nature", "bug"}}), "cannot read: No such file or directory");
  // None of these three may show up in the list: an extension in capitals, a folder with the right
  // extension, and another extension.
  write_file(b.dir() / "T.MD", "---\nid: upper\n---\n");
  fs::create_directories(b.dir() / "x.md");
  write_file(b.dir() / "n.txt", "---\nid: txt\n---\n");
  // The three share one update time, so sorting by time alone does not settle their order.
  for (std::string id : {"e1", "e2", "e3"})
    write_file(b.file(id), "---\nid: " + id + "\nupdated: 2026-01-01T09:05:00\n---\n");
  write_file(b.file("late"), "---\nid: late\nupdated: 2026-01-01T10:00:00\n---\n");
  write_file(b.file("none"), "---\nid: empty-updated\n---\n");
  // The listed id comes from the front matter and not from the file name. Its "2027" sorts first
  // because the times are compared as text.
  write_file(b.file("other-name"), "---\nid: named\nupdated: 2027\n---\n");
  std::vector<std::string> listing;  // the folder's own order of the three equal ones
  for (auto& e : fs::directory_iterator(b.dir()))
    if (e.path().stem().string().starts_with("e")) listing.push_back(e.path().stem().string());
  auto list = b.call("tasks_list", json::object());
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> ids;
  for (auto& t : *list) ids.push_back(t["id"]);
  // Newest first, then the three equal ones in folder order, then the task with no update time.
  // The "blank" file is missing here because it could not be read.
  std::vector<std::string> want = {"named", "late"};
  want.insert(want.end(), listing.begin(), listing.end());
  want.push_back("empty-updated");
  EXPECT_EQ(ids, want);
}

TEST(TaskCommands, ALargeFolderListsAsOneReaderWould) {
  // Enough files to be read by several threads: the listing order must still decide ties.
  Board b;
  std::map<std::string, std::string> updated;  // file stem -> `updated`, for the tasks
  for (int i = 0; i < 1100; ++i) {
    std::string stem = "t" + std::to_string(i);
    // Twelve of the 1100 files are damaged: i = 5, 102, 199 and so on up to 1072. Odd numbers get
    // a front matter that is never closed, even ones a byte that is not valid UTF-8. They must be
    // left out without disturbing the order of the others.
    if (i % 97 == 5) {
      write_file(b.file(stem), i % 2 ? "---\nid: unclosed\n" : "---\nid: bad \xFF\n---\n");
      continue;
    }
    // Only three dates for over a thousand tasks, for example t3 on the 1st and t4 on the 2nd, so
    // nearly all comparisons are ties.
    updated[stem] = "2026-01-0" + std::to_string(1 + i % 3);
    write_file(b.file(stem), "---\nid: " + stem + "\nupdated: " + updated[stem] + "\n---\n\n## Demande\n\nd\n");
  }
  std::vector<std::string> want;
  for (auto& e : fs::directory_iterator(b.dir()))
    if (updated.count(e.path().stem().string())) want.push_back(e.path().stem().string());
  // The expected order starts from the folder's own listing. A stable sort is needed, since it
  // keeps that order among tasks with the same date.
  std::stable_sort(want.begin(), want.end(), [&](auto& x, auto& y) { return updated[x] > updated[y]; });
  auto list = b.call("tasks_list", json::object());
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> ids;
  for (auto& t : *list) ids.push_back(t["id"]);
  EXPECT_EQ(ids, want);
}

TEST(TaskCommands, ChangesFollowTheTable) {
  Board b;
  b.create("t1", "Tâche");
  // Sends the same framing each time apart from the open question, so a change of state can come
  // only from that field.
  auto framing = [&](const char* unsure) {
    return *b.call("task_set_framing", {{"id", "t1"},
                                        {"grasp", " vu "},
                                        {"touch", {" a.ts ", "", "deux\nmots", "  "}},
                                        {"proof", "p"},
                                        {"unsure", unsure},
                                        {"stamp", "F"}});
  };
  // A question made of blanks counts as none and leaves the task in cadrage, while a real one
  // moves it to bloquee. In the touch list, blank entries are dropped and the line break becomes a
  // space.
  auto f = framing("  ");
  EXPECT_EQ(f["state"], "cadrage");
  EXPECT_EQ(f["grasp"], "vu");
  EXPECT_EQ(f["touch"].dump(), R"(["a.ts","deux mots"])");
  EXPECT_EQ(framing("Quel port ?")["state"], "bloquee");

  // The answer returns the result with its outer spaces, while the list call at the end reads
  // "fait" back from the file. Blank checks are dropped here, which leaves one.
  auto r = *b.call("task_set_result",
                   {{"id", "t1"}, {"result", " fait "}, {"checks", {"Ouvrir la page", "  ", ""}}, {"stamp", "R"}});
  EXPECT_EQ(r["state"], "a_valider");
  EXPECT_EQ(r["result"], " fait ");
  EXPECT_EQ(r["notes"], "");
  EXPECT_EQ(r["checks"].dump(), R"([{"text":"Ouvrir la page","done":false}])");

  auto before = b.changed();
  // Only index 0 exists. An index past the end changes no check and is no error, yet the stamp is
  // stored and the windows are still told.
  auto toggled = *b.call("task_toggle_check", {{"id", "t1"}, {"index", 1}, {"done", true}, {"stamp", "X"}});
  EXPECT_EQ(toggled["updated"], "X");
  EXPECT_EQ(toggled["checks"][0]["done"], false);
  EXPECT_EQ(b.changed(), before + 1);
  EXPECT_EQ(b.call("task_toggle_check", {{"id", "t1"}, {"index", 0}, {"done", true}, {"stamp", "Y"}})
                ->at("checks")[0]["done"],
            true);

  EXPECT_EQ(b.call("task_set_nature", {{"id", "t1"}, {"nature", " BUG "}})->at("nature"), "bug");
  // A nature outside the known set clears the field instead of failing. This command carries no
  // stamp, so the update time stays at the "Y" of the last toggle.
  auto cleared = *b.call("task_set_nature", {{"id", "t1"}, {"nature", "bugs"}});
  EXPECT_EQ(cleared["nature"], "");
  EXPECT_EQ(cleared["updated"], "Y");
  // Recording a commit finishes the task. An explicit state change may reopen it afterwards, and
  // the commit remains, as the final listing shows.
  auto done = *b.call("task_set_commit", {{"id", "t1"}, {"commit", "abc123"}, {"stamp", "C"}});
  EXPECT_EQ(done["state"], "terminee");
  EXPECT_EQ(b.call("task_set_state", {{"id", "t1"}, {"state", "en_attente"}, {"stamp", "Z"}})->at("state"),
            "en_attente");
  EXPECT_EQ(
      b.call("task_set_frontier", {{"id", "t1"}, {"frontier", {" x ", "a\nb"}}, {"stamp", "Z"}})->at("frontier").dump(),
      R"(["x","a b"])");
  // The file keeps what the answers showed, trimmed where the format trims.
  auto listed = (*b.call("tasks_list", json::object()))[0];
  EXPECT_EQ(listed["result"], "fait");
  EXPECT_EQ(listed["checks"].dump(), R"([{"text":"Ouvrir la page","done":true}])");
  EXPECT_EQ(listed["touch"].dump(), R"(["a.ts","deux mots"])");
  EXPECT_EQ(listed["commit"], "abc123");
  EXPECT_EQ(listed["frontier"].dump(), R"(["x","a b"])");
}

TEST(TaskCommands, DeleteTakesDirectSubTasksAndRefusesARunningTask) {
  Board b;
  // The tree is p with children s1 and s2, g below s1, and o on its own.
  b.create("p", "Parent");
  b.create("s1", "Sub 1", "S", {{"parent", "p"}});
  b.create("s2", "Sub 2", "S", {{"parent", "p"}});
  b.create("g", "Grandchild", "S", {{"parent", "s1"}});
  b.create("o", "Other");
  ASSERT_TRUE(b.call("task_set_state", {{"id", "s2"}, {"state", "en_cours"}, {"stamp", "S"}}).ok());
  EXPECT_EQ(b.err("task_delete", {{"id", "s2"}}), "a running task cannot be deleted");
  // A running task anywhere below refuses the delete, and nothing goes: a running grand-child
  // would otherwise be left with a parent that names no task.
  auto refused = b.changed();
  EXPECT_EQ(b.err("task_delete", {{"id", "p"}}), "a running sub-task cannot be deleted: Sub 2 (s2)");
  // With s2 no longer running, the only obstacle left is two levels down, so the next refusal
  // proves that the check goes past the direct children.
  ASSERT_TRUE(b.call("task_set_state", {{"id", "s2"}, {"state", "echouee"}, {"stamp", "S"}}).ok());
  ASSERT_TRUE(b.call("task_set_state", {{"id", "g"}, {"state", "en_cours"}, {"stamp", "S"}}).ok());
  refused = b.changed();
  EXPECT_EQ(b.err("task_delete", {{"id", "p"}}), "a running sub-task cannot be deleted: Grandchild (g)");
  EXPECT_EQ(b.changed(), refused);
  for (const char* kept : {"p", "s1", "s2", "g"}) EXPECT_TRUE(fs::exists(b.file(kept))) << kept;
  ASSERT_TRUE(b.call("task_set_state", {{"id", "g"}, {"state", "en_attente"}, {"stamp", "S"}}).ok());
  auto before = b.changed();
  // The check covers the whole tree, but the delete takes only p, s1 and s2. The grandchild g
  // keeps its file, and the three removals are announced by a single event.
  EXPECT_EQ(b.err("task_delete", {{"id", "p"}}), "OK null");
  EXPECT_EQ(b.changed(), before + 1);
  EXPECT_FALSE(fs::exists(b.file("p")));
  EXPECT_FALSE(fs::exists(b.file("s1")));
  EXPECT_FALSE(fs::exists(b.file("s2")));
  EXPECT_TRUE(fs::exists(b.file("g")));
  EXPECT_TRUE(fs::exists(b.file("o")));

  ASSERT_TRUE(b.call("task_set_state", {{"id", "o"}, {"state", "en_cours"}, {"stamp", "S"}}).ok());
  EXPECT_EQ(b.err("task_delete", {{"id", "o"}}), "a running task cannot be deleted");
  EXPECT_TRUE(fs::exists(b.file("o")));
  // The mend for a task left running by a dead agent.
  ASSERT_TRUE(b.call("task_set_state", {{"id", "o"}, {"state", "echouee"}, {"stamp", "S"}}).ok());
  EXPECT_EQ(b.err("task_delete", {{"id", "o"}}), "OK null");
}

TEST(AgentTasks, OperationsApplyTheAgentsRules) {
  Board b;
  auto& store = b.h.store();
  // Declares "ui" as the only domain, which decides what the domain lists below may keep.
  write_file(b.root / ".pellow-marsk" / "domains.json", R"({"domains":[{"id":"ui","name":"Interface"}]})");
  b.create("20250101000000", "Existante");

  // After the title come the request, parent, born, domains, nature, goal, decisions and frontier.
  // No request is given here, so the full title text takes its place.
  auto t = agent_task_create(b.h.app, store, b.id, std::string(130, 'x') + "\nsuite", std::nullopt, std::nullopt,
                             std::string(" 20250101000000 "), {" ui ", "x", "ui"}, std::string(" Bug "),
                             std::string(" but "), std::string(" d "), {" f1 ", "a\nb", "  "});
  ASSERT_TRUE(t.ok()) << t.error();
  // The title is the first line cut to 120 characters. The request keeps all 130 and the second
  // line.
  EXPECT_EQ(t->title, std::string(120, 'x'));
  EXPECT_EQ(t->request, std::string(130, 'x') + "\nsuite");
  // Entries are trimmed and the undeclared "x" is dropped, but a repeated domain is not merged.
  EXPECT_EQ(t->domain, (std::vector<std::string>{"ui", "ui"}));
  EXPECT_EQ(t->nature, "bug");
  EXPECT_EQ(t->born, "20250101000000");
  EXPECT_EQ(t->goal, "but");
  EXPECT_EQ(t->decisions, "d");
  EXPECT_EQ(t->frontier, (std::vector<std::string>{"f1", "a b"}));
  EXPECT_EQ(t->id.size(), 14u);
  EXPECT_EQ(t->created, t->updated);

  // The same call for a sub-task. A blank request falls back to the title, the parent is trimmed
  // and kept even though no task P exists, and the born, goal and frontier values passed in do not
  // reach the task.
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

  std::string before = read_file(b.file(t->id));
  // An agent may set fewer states than exist: cadrage is a real state but is refused. The match is
  // exact, so a leading space or a capital fails too, and the error repeats the bad value before
  // listing the valid ones.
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

  // Differs from the page's command in two ways: the returned result is already trimmed, and an
  // empty check is kept, so two checks come back.
  auto res = agent_task_set_result(b.h.app, store, b.id, sub->id, " r ", std::nullopt, {"Une phrase", ""});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->result, "r");
  EXPECT_EQ(res->state, TaskState::AValider);
  ASSERT_EQ(res->checks.size(), 2u);
  EXPECT_EQ(res->checks[1].text, "");

  // Only t was moved to en_cours, so it is the one found. An empty list gives no task.
  auto found = running_task(list_tasks(store, b.id));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, t->id);
  EXPECT_FALSE(running_task({}));
}

TEST(AgentTasks, ConcurrentCreationsEachKeepTheirFile) {
  Board b;
  std::vector<std::thread> threads;
  // The threads only count failures, and the checks run after all of them have joined.
  std::atomic<int> failures{0};
  for (int i = 0; i < 30; ++i)
    threads.emplace_back([&, i] {
      auto r = agent_task_create(b.h.app, b.h.store(), b.id, "t" + std::to_string(i), {}, {}, {}, {}, {}, {}, {}, {});
      if (!r.ok()) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Thirty creations are likely to fall within the same second. If choosing an id and writing its
  // file were not one step, two threads could pick the same name and fewer files would remain.
  EXPECT_EQ(count_files(b.dir()), 30u);
  EXPECT_EQ(b.changed(), 30u);
}

TEST(AgentTasks, NextFreeIdSkipsTakenSeconds) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Two taken seconds in a row across a year's end. From 23:59:59 the search steps to midnight,
  // finds that taken too, and settles on 00:00:01 of the new year. A free starting second is
  // returned unchanged.
  std::set<std::string> taken = {"20261231235959", "20270101000000"};
  EXPECT_EQ(next_free_task_id("2026-12-31T23:59:59", [&](const std::string& id) { return taken.count(id) > 0; }),
            "20270101000001");
  EXPECT_EQ(next_free_task_id("2026-12-31T23:59:58", [&](const std::string& id) { return taken.count(id) > 0; }),
            "20261231235958");
}

TEST(Breakdown, ReadsTheAgentsObject) {
  Board b;
  auto q = std::make_shared<CannedQuery>();
  // Registers the canned client with the app, which is where the command looks for it. The test
  // keeps its own pointer to change the answer between calls.
  b.h.app->manage<OneShotQuery>(q);
  struct Case {
    // The object may be wrapped in prose and a code fence. A missing request becomes an empty
    // text, titles are passed on untrimmed, and a missing task list counts as an empty one. An
    // answer with no object in it at all has an error of its own.
    std::string answer, want;
  } cases[] = {
      {"Voici :\n```json\n{\"tasks\":[{\"title\":\" A \",\"request\":\"r\"},{\"title\":\"B\"}]}\n```\nVoilà.",
       R"(OK [{"title":" A ","request":"r"},{"title":"B","request":""}])"},
      {"{\"tasks\":[]}", "OK []"},
      {"{}", "OK []"},
      {"rien", "unusable answer from the agent:\nrien"},
  };
  for (const auto& c : cases) {
    q->answer = c.answer;
    EXPECT_EQ(b.err("tasks_decompose", {{"text", "notes"}}), c.want) << c.answer;
  }
  // Each of these has an opening brace but fails as a breakdown: a stray closing brace, an
  // unfinished list, a task without a title, braces in the prose before the object, and a repeated
  // key.
  for (std::string bad : {"{\"tasks\":[]} }", "{\"tasks\":[", "{\"tasks\":[{\"request\":\"r\"}]}",
                          "dit {a} puis {\"tasks\":[]}", "{\"tasks\":[],\"tasks\":[]}"}) {
    q->answer = bad;
    std::string e = b.err("tasks_decompose", {{"text", "notes"}});
    EXPECT_TRUE(e.starts_with("unreadable breakdown (")) << e;
    // The raw answer closes the message, so the user can still read what the agent said.
    EXPECT_TRUE(e.ends_with("):\n" + bad)) << e;
  }
  ASSERT_FALSE(q->seen.empty());
  const auto& req = q->seen.back();
  // Pins the length of the prompt in bytes, so an accidental edit or a change of encoding is
  // noticed. An intended change of the prompt has to update this number.
  EXPECT_EQ(std::string(kDecomposePrompt).size(), 1340u);
  EXPECT_EQ(req.prompt, std::string(kDecomposePrompt) + "notes");
  EXPECT_TRUE(req.prompt.ends_with("Les notes :\n\nnotes"));
  EXPECT_EQ(req.label, "breakdown");
  EXPECT_EQ(req.model, "sonnet");
  EXPECT_EQ(req.timeout, std::chrono::seconds(240));
  EXPECT_EQ(req.folder, b.root.string());
  q->error = "adapter not found";
  // An error from the client reaches the caller unchanged, without the breakdown wording around
  // it.
  EXPECT_EQ(b.err("tasks_decompose", {{"text", ""}}), "adapter not found");
  auto seen = q->seen.size();
  // The project is checked before the agent is asked, so the number of recorded requests must not
  // move.
  EXPECT_EQ(b.err("tasks_decompose", {{"text", ""}, {"projectId", "nope"}}), "unknown project: nope");
  EXPECT_EQ(q->seen.size(), seen);
}

TEST(Breakdown, WithoutAnAgentClient) {
  Board b;
  // Registers an empty pointer, which the command has to detect and answer with a fixed message
  // instead of calling through it.
  b.h.app->manage<OneShotQuery>(nullptr);
  EXPECT_EQ(b.err("tasks_decompose", {{"text", "x"}}), kNoOneShotQuery);
}

TEST(CaptureResolution, MakesABatchAndOneSubTaskPerRemark) {
  Board b;
  // The answer is left empty, so the titles in this test come from the remarks and the page
  // address.
  auto q = std::make_shared<CannedQuery>();
  b.h.app->manage<OneShotQuery>(q);
  // Stores a capture under the stamp "c1", the key of the first remark below. The second remark's
  // key has no stored capture, so its sub-task keeps its key but gets an empty shot.
  ASSERT_TRUE(
      b.call("capture_create", {{"capture", {{"text", "t"}, {"shot", "captures/a.png"}}}, {"stamp", "c1"}}).ok());
  json args = {{"items", pairs({{"c1", "Le bouton\r\nest trop petit"}, {"c2", std::string(100, 'z')}})},
               {"page", "https://h.test/tarifs?x=1"},
               {"stamp", "2026-12-16T09:14:03"}};
  auto r = b.call("captures_resolve", args);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  auto& batch = (*r)[0];
  // The id is the stamp without its dashes and colons, so 2026-12-16T09:14:03 becomes
  // 20261216T091403. The batch adds "-lot" and the sub-tasks their index from 0.
  EXPECT_EQ(batch["id"], "20261216T091403-lot");
  // Built from the path and query of the page, leaving out the scheme and host.
  EXPECT_EQ(batch["title"], "Retouches sur /tarifs?x=1");
  EXPECT_EQ(batch["request"], "2 remarque(s) relevées sur https://h.test/tarifs?x=1.");
  EXPECT_EQ(batch["created"], "2026-12-16T09:14:03");
  EXPECT_EQ((*r)[1]["id"], "20261216T091403-0");
  EXPECT_EQ((*r)[1]["title"], "Le bouton");
  EXPECT_EQ((*r)[1]["parent"], "20261216T091403-lot");
  EXPECT_EQ((*r)[1]["capture"], "c1");
  EXPECT_EQ((*r)[1]["shot"], "captures/a.png");
  EXPECT_EQ((*r)[2]["id"], "20261216T091403-1");
  // Titles made from remarks are cut at 90 characters, here from 100. The prompt checked below
  // still carries the full remark.
  EXPECT_EQ((*r)[2]["title"], std::string(90, 'z'));
  EXPECT_EQ((*r)[2]["shot"], "");
  // One event for the whole batch, not one for each of the three files.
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
  // An empty list is refused before the project is looked up, so the unknown project goes
  // unmentioned. With one remark in the list, the project error appears.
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
  // Spaces, the CR and the quotes are stripped from each line, and blank lines are dropped, as is
  // the line of 95 characters. That leaves two titles: "Lot entier" for the batch and "Première"
  // for the first remark.
  q->answer = "  \"Lot entier\"  \r\n" + std::string(95, 'y') + "\n\n\"\"\nPremière\n";
  auto r = b.call(
      "captures_resolve",
      {{"items", pairs({{"a", "un"}, {"b", "deux\nlignes"}, {"c", ""}})}, {"page", "sans-schema/x"}, {"stamp", "s1"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[0]["title"], "Lot entier");
  EXPECT_EQ((*r)[1]["title"], "Première");
  // No answer line is left for this remark or the next, so each falls back to the first line of
  // its own text, which is empty for the last one.
  EXPECT_EQ((*r)[2]["title"], "deux");
  EXPECT_EQ((*r)[3]["title"], "");
  EXPECT_EQ((*r)[0]["request"], "3 remarque(s) relevées sur sans-schema/x.");
  q->answer.clear();
  for (std::string page : {"https://h.test", "sans-schema/x", ""}) {
    q->error = "time-out";
    // The three addresses have 14, 13 and 0 characters, which gives each round its own stamp. A
    // repeated stamp would be refused as an existing task.
    auto stamp = "s-" + std::to_string(page.size());
    auto rr = b.call("captures_resolve", {{"items", pairs({{"a", "un"}})}, {"page", page}, {"stamp", stamp}});
    ASSERT_TRUE(rr.ok()) << rr.error();
    // A failed query does not stop the resolution. None of these pages yields a path to name: the
    // first has only a host, the second no scheme, and the third is empty.
    EXPECT_EQ((*rr)[0]["title"], "Retouches sur la page") << page;
  }
}

TEST(CaptureResolution, AFailedSubTaskWriteKeepsTheFirstTasksAndTellsThePage) {
  Board b;
  // The batch and the first sub-task are written before the blocked one is reached. They stay on
  // disk, the third remark is not written after the failure, and one event tells the windows what
  // was saved.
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

TEST(TaskCommands, AStartRequestIsClaimedOnce) {
  Board b;
  // Two offers for the same task get different tokens, so claiming one leaves the other open. A
  // token works once: a repeated claim, a withdrawn offer and an unknown token all give false,
  // which is an answer and not an error.
  std::string offer = offer_task_start(b.id, "t");
  std::string other = offer_task_start(b.id, "t");
  EXPECT_NE(offer, other);
  EXPECT_EQ(b.err("task_start_claim", {{"offer", offer}}), "OK true");
  EXPECT_EQ(b.err("task_start_claim", {{"offer", offer}}), "OK false");
  EXPECT_EQ(b.err("task_start_claim", {{"offer", other}}), "OK true");
  std::string late = offer_task_start(b.id, "t");
  withdraw_task_start(late);
  EXPECT_EQ(b.err("task_start_claim", {{"offer", late}}), "OK false");
  EXPECT_EQ(b.err("task_start_claim", {{"offer", "never offered"}}), "OK false");
}

TEST(TaskCommands, ProblemsNameTheFilesTheBoardCannotShowOrReach) {
  Board b;
  b.create("20260101120000", "Fine");
  fs::create_directories(b.dir());
  write_file(b.dir() / "no-front.md", "just text\n");
  // The byte E9 is an accented letter in Latin-1 but is not valid UTF-8 here, so the file is
  // reported for its encoding and not listed.
  write_file(b.dir() / "latin1.md", std::string("---\nid: x\ntitle: caf\xe9\n---\n"));
  write_file(b.dir() / "renamed.md", "---\nid: other\ntitle: Moved\nstate: en_attente\n---\n");
  // The id is no plain file name, so no command can reach this task. It is reported and still
  // listed under that id.
  write_file(b.dir() / "odd.md", "---\nid: ../up\ntitle: Odd\nstate: en_attente\n---\n");
  write_file(b.dir() / "notes.txt", "not a task file at all");
  write_file(b.dir() / "open.md", "---\nid: open\ntitle: never closed\n");
  write_file(b.dir() / "no-id.md", "---\ntitle: Nameless\nstate: en_cours\n---\n");
  // A byte order mark is accepted, so this file must be absent from the problems and present in
  // the list. The text file above is absent from both.
  write_file(b.dir() / "bom.md", "\xEF\xBB\xBF---\nid: bom\ntitle: Marked\n---\n");
  // Two files, one id: the file named after it stands for it, whatever the names' order.
  write_file(b.dir() / "mism.md", "---\nid: twin\ntitle: Copy\nstate: en_cours\n---\n");
  write_file(b.dir() / "twin.md", "---\nid: twin\ntitle: Real\nstate: en_attente\n---\n");
  write_file(b.dir() / "zz.md", "---\nid: twin\ntitle: Late copy\n---\n");
  // Neither named after the id: the first name stands for it (and is out of reach).
  write_file(b.dir() / "a-dup.md", "---\nid: dup\ntitle: First\n---\n");
  write_file(b.dir() / "b-dup.md", "---\nid: dup\ntitle: Second\n---\n");
  // A cycle of parents, a task below it, and a task that is its own parent.
  write_file(b.file("C1"), "---\nid: C1\ntitle: Cycle one\nstate: en_cours\nparent: C2\n---\n");
  write_file(b.file("C2"), "---\nid: C2\ntitle: Cycle two\nparent: C1\n---\n");
  // Its parent chain leads into the cycle without being part of it, so it is listed normally and
  // not reported.
  write_file(b.file("C3"), "---\nid: C3\ntitle: Below\nparent: C2\n---\n");
  write_file(b.file("self"), "---\nid: self\ntitle: Self\nparent: self\n---\n");
  auto r = b.call("tasks_problems", json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  // Sorted by file name in byte order, which puts the capital C files first. For a cycle the
  // detail is the parent's id, and for the id and duplicate kinds it is the id found in the file.
  EXPECT_EQ(r->dump(), R"([{"file":"C1.md","kind":"cycle","detail":"C2"},)"
                       R"({"file":"C2.md","kind":"cycle","detail":"C1"},)"
                       R"({"file":"a-dup.md","kind":"id","detail":"dup"},)"
                       R"({"file":"b-dup.md","kind":"duplicate","detail":"dup"},)"
                       R"({"file":"latin1.md","kind":"encoding","detail":""},)"
                       R"({"file":"mism.md","kind":"duplicate","detail":"twin"},)"
                       R"({"file":"no-front.md","kind":"format","detail":""},)"
                       R"({"file":"no-id.md","kind":"noid","detail":""},)"
                       R"({"file":"odd.md","kind":"id","detail":"../up"},)"
                       R"({"file":"open.md","kind":"unclosed","detail":""},)"
                       R"({"file":"renamed.md","kind":"id","detail":"other"},)"
                       R"({"file":"self.md","kind":"cycle","detail":"self"},)"
                       R"({"file":"zz.md","kind":"duplicate","detail":"twin"}])");
  // Both id cases still list as tasks, each id once, from the file the problems keep.
  auto listed = b.call("tasks_list", json::object());
  ASSERT_TRUE(listed.ok());
  std::map<std::string, std::string> titles;
  // The insertion reports false for an id already present, so a task listed twice fails here
  // instead of being hidden by the map.
  for (const auto& t : *listed) EXPECT_TRUE(titles.emplace(t["id"], t["title"]).second) << t["id"];
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"../up", "Odd"},
                                                        {"20260101120000", "Fine"},
                                                        {"C1", "Cycle one"},
                                                        {"C2", "Cycle two"},
                                                        {"C3", "Below"},
                                                        {"bom", "Marked"},
                                                        {"dup", "First"},
                                                        {"other", "Moved"},
                                                        {"self", "Self"},
                                                        {"twin", "Real"}}));
  EXPECT_EQ(b.err("tasks_problems", {{"projectId", "nope"}}), "unknown project: nope");
}
