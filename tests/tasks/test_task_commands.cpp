// The board's commands on real task files: create, list, change, delete, the start offers and the
// files the board names as problems.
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

// A creation either writes one whole file and signals one change, or does neither. The file counts
// and the change counter are compared after each kind of refusal.
TEST(TaskCommands, CreateWritesTheFileAndRefusesATakenOrUnsafeId) {
  Board b;
  // The title is the first line, trimmed and without its CR. The request keeps the whole text with
  // its CR LF inside and loses only the outer blanks.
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
  // The refused creation must leave the existing task byte for byte as it was, even though the id
  // matched and the title was different.
  EXPECT_EQ(read_file(b.file("20260101120000")), text);
  EXPECT_EQ(b.changed(), 1u);

  // These ids would leave the folder, name no file, or hold a character refused in a file name.
  // The message repeats the id as given, so the empty one ends right after the colon.
  for (std::string bad : {"../x", "a:b", ".", "", "a\\b"})
    EXPECT_EQ(b.err("task_create", {{"id", bad}, {"title", "t"}, {"stamp", "T"}}), "invalid task id: " + bad);
  EXPECT_EQ(b.err("task_create", {{"id", "x"}, {"title", " \n "}, {"stamp", "T"}}), "empty task");
  // Counted in the tasks folder and in the one above it, so that a file written by a refused
  // creation would show in either place.
  EXPECT_EQ(count_files(b.dir()), 1u);
  EXPECT_EQ(count_files(b.root / ".pellow-marsk"), 1u);
  EXPECT_EQ(b.changed(), 1u);

  // An id that is no plain file name is a missing task when loading.
  EXPECT_EQ(b.err("task_set_state", {{"id", "../tasks/20260101120000"}, {"state", "terminee"}, {"stamp", "T"}}),
            "cannot read: No such file or directory");
  // State names are matched exactly. A capital letter makes an unknown state, and the request
  // fails without falling back to a default.
  EXPECT_NE(b.err("task_set_state", {{"id", "20260101120000"}, {"state", "Terminee"}, {"stamp", "T"}})
                .find("unknown variant `Terminee`"),
            std::string::npos);
  // The calls above reach the board's own project without naming one; giving `projectId`
  // explicitly takes its place.
  EXPECT_EQ(b.err("task_create", {{"id", "y"}, {"title", "t"}, {"stamp", "T"}, {"projectId", "nope"}}),
            "unknown project: nope");
  EXPECT_EQ(b.h.text("tasks_list", {{"projectId", "nope"}}), "ERR: unknown project: nope");
}

TEST(TaskCommands, ALargeFolderListsAsOneReaderWould) {
  // Enough files to be read by several threads: the listing order must still decide ties.
  Board b;
  std::map<std::string, std::string> updated;  // file stem -> `updated`, for the tasks
  for (int i = 0; i < 1100; ++i) {
    std::string stem = "t" + std::to_string(i);
    // Twelve of the 1100 files can't be read as tasks: 5, 102, 199 and so on. The odd ones have no
    // closing line and the even ones hold a byte that isn't UTF-8. They must drop out without
    // failing the list or shifting its order.
    if (i % 97 == 5) {
      write_file(b.file(stem), i % 2 ? "---\nid: unclosed\n" : "---\nid: bad \xFF\n---\n");
      continue;
    }
    // Only three dates for over a thousand tasks, so nearly every comparison is a tie. This is
    // what would expose results put together in the order the threads finish.
    updated[stem] = "2026-01-0" + std::to_string(1 + i % 3);
    write_file(b.file(stem), "---\nid: " + stem + "\nupdated: " + updated[stem] + "\n---\n\n## Demande\n\nd\n");
  }
  std::vector<std::string> want;
  // Walks the folder for the expected order and doesn't sort names, because ties are to follow the
  // order the system lists the files in. The folder must not change between this walk and the
  // command's own.
  for (auto& e : fs::directory_iterator(b.dir()))
    if (updated.count(e.path().stem().string())) want.push_back(e.path().stem().string());
  // The sort has to be stable: tasks with equal dates keep the folder's order. Comparing with >
  // puts the latest date first.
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
  // Everything but `unsure` stays the same, so a difference in state between two calls comes from
  // that field. In `touch`, entries are trimmed, blank ones dropped and inner line breaks turned
  // into spaces: four go in and two remain.
  auto framing = [&](const char* unsure) {
    return *b.call("task_set_framing", {{"id", "t1"},
                                        {"grasp", " vu "},
                                        {"touch", {" a.ts ", "", "deux\nmots", "  "}},
                                        {"proof", "p"},
                                        {"unsure", unsure},
                                        {"stamp", "F"}});
  };
  // Blanks alone count as no doubt, so the task is only framed. A real question, as in the second
  // call, blocks it.
  auto f = framing("  ");
  EXPECT_EQ(f["state"], "cadrage");
  EXPECT_EQ(f["grasp"], "vu");
  EXPECT_EQ(f["touch"].dump(), R"(["a.ts","deux mots"])");
  EXPECT_EQ(framing("Quel port ?")["state"], "bloquee");

  // Setting a result moves the task on to be validated. The answer still has the blanks around the
  // text, while the list at the end of this test, read from the file, shows it trimmed. The blank
  // checks are dropped, leaving one at index 0.
  auto r = *b.call("task_set_result",
                   {{"id", "t1"}, {"result", " fait "}, {"checks", {"Ouvrir la page", "  ", ""}}, {"stamp", "R"}});
  EXPECT_EQ(r["state"], "a_valider");
  EXPECT_EQ(r["result"], " fait ");
  EXPECT_EQ(r["notes"], "");
  EXPECT_EQ(r["checks"].dump(), R"([{"text":"Ouvrir la page","done":false}])");

  auto before = b.changed();
  // Index 1 is past the only check. This is not an error: no check changes, but the task still
  // takes the new stamp, is saved and signals one change.
  auto toggled = *b.call("task_toggle_check", {{"id", "t1"}, {"index", 1}, {"done", true}, {"stamp", "X"}});
  EXPECT_EQ(toggled["updated"], "X");
  EXPECT_EQ(toggled["checks"][0]["done"], false);
  EXPECT_EQ(b.changed(), before + 1);
  EXPECT_EQ(b.call("task_toggle_check", {{"id", "t1"}, {"index", 0}, {"done", true}, {"stamp", "Y"}})
                ->at("checks")[0]["done"],
            true);

  // The nature is trimmed and lowercased before it is compared with the known ones.
  EXPECT_EQ(b.call("task_set_nature", {{"id", "t1"}, {"nature", " BUG "}})->at("nature"), "bug");
  // An unknown nature clears the field and doesn't fail. The command takes no stamp, so `updated`
  // keeps the "Y" of the last toggle.
  auto cleared = *b.call("task_set_nature", {{"id", "t1"}, {"nature", "bugs"}});
  EXPECT_EQ(cleared["nature"], "");
  EXPECT_EQ(cleared["updated"], "Y");
  // Recording a commit also closes the task. The call after it shows that a closed task can be put
  // back to waiting, and the commit is still there in the final list.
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

// A delete looks through the whole tree below a task for one that is running, but removes only the
// task and its direct children.
TEST(TaskCommands, DeleteTakesDirectSubTasksAndRefusesARunningTask) {
  Board b;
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
  // The first blocker is taken out of the running state and the grandchild put into it, so the
  // next refusal can only come from two levels down.
  ASSERT_TRUE(b.call("task_set_state", {{"id", "s2"}, {"state", "echouee"}, {"stamp", "S"}}).ok());
  ASSERT_TRUE(b.call("task_set_state", {{"id", "g"}, {"state", "en_cours"}, {"stamp", "S"}}).ok());
  // Read again because the two state changes above have moved the counter; the comparison must
  // cover the refused delete alone.
  refused = b.changed();
  EXPECT_EQ(b.err("task_delete", {{"id", "p"}}), "a running sub-task cannot be deleted: Grandchild (g)");
  EXPECT_EQ(b.changed(), refused);
  for (const char* kept : {"p", "s1", "s2", "g"}) EXPECT_TRUE(fs::exists(b.file(kept))) << kept;
  ASSERT_TRUE(b.call("task_set_state", {{"id", "g"}, {"state", "en_attente"}, {"stamp", "S"}}).ok());
  auto before = b.changed();
  EXPECT_EQ(b.err("task_delete", {{"id", "p"}}), "OK null");
  // Three files go, but the board is told once.
  EXPECT_EQ(b.changed(), before + 1);
  EXPECT_FALSE(fs::exists(b.file("p")));
  EXPECT_FALSE(fs::exists(b.file("s1")));
  EXPECT_FALSE(fs::exists(b.file("s2")));
  // The grandchild stays on disk although its parent s1 is gone, because only direct children are
  // taken along.
  EXPECT_TRUE(fs::exists(b.file("g")));
  EXPECT_TRUE(fs::exists(b.file("o")));

  ASSERT_TRUE(b.call("task_set_state", {{"id", "o"}, {"state", "en_cours"}, {"stamp", "S"}}).ok());
  EXPECT_EQ(b.err("task_delete", {{"id", "o"}}), "a running task cannot be deleted");
  EXPECT_TRUE(fs::exists(b.file("o")));
  // The mend for a task left running by a dead agent.
  ASSERT_TRUE(b.call("task_set_state", {{"id", "o"}, {"state", "echouee"}, {"stamp", "S"}}).ok());
  EXPECT_EQ(b.err("task_delete", {{"id", "o"}}), "OK null");
}

TEST(TaskCommands, AStartRequestIsClaimedOnce) {
  Board b;
  // The object held by the running application and not a new one, so an offer made here is known
  // to the claim command.
  auto& offers = *b.h.app->state<StartOffers>();
  std::string offer = offers.offer(b.id, "t");
  // Same project and same task as before, yet a separate offer: claiming one must not use up the
  // other.
  std::string other = offers.offer(b.id, "t");
  EXPECT_NE(offer, other);
  EXPECT_EQ(b.err("task_start_claim", {{"offer", offer}}), "OK true");
  // An offer is used up by its first claim. A second claim, a withdrawn offer and an unknown one
  // all get a plain false, not an error, so the caller can't tell them apart.
  EXPECT_EQ(b.err("task_start_claim", {{"offer", offer}}), "OK false");
  EXPECT_EQ(b.err("task_start_claim", {{"offer", other}}), "OK true");
  std::string late = offers.offer(b.id, "t");
  offers.withdraw(late);
  EXPECT_EQ(b.err("task_start_claim", {{"offer", late}}), "OK false");
  EXPECT_EQ(b.err("task_start_claim", {{"offer", "never offered"}}), "OK false");
}

TEST(TaskCommands, ProblemsNameTheFilesTheBoardCannotShowOrReach) {
  Board b;
  b.create("20260101120000", "Fine");
  fs::create_directories(b.dir());
  write_file(b.dir() / "no-front.md", "just text\n");
  // E9 alone is "é" in Latin-1 but an incomplete sequence in UTF-8, so the file is reported for
  // its encoding before its fields count.
  write_file(b.dir() / "latin1.md", std::string("---\nid: x\ntitle: caf\xe9\n---\n"));
  write_file(b.dir() / "renamed.md", "---\nid: other\ntitle: Moved\nstate: en_attente\n---\n");
  write_file(b.dir() / "odd.md", "---\nid: ../up\ntitle: Odd\nstate: en_attente\n---\n");
  // Has no .md extension, so it is neither a task nor a problem, even though its content would be
  // a format error.
  write_file(b.dir() / "notes.txt", "not a task file at all");
  write_file(b.dir() / "open.md", "---\nid: open\ntitle: never closed\n");
  // Has a valid state but no id, so nothing could reach it: it is reported and is missing from the
  // list.
  write_file(b.dir() / "no-id.md", "---\ntitle: Nameless\nstate: en_cours\n---\n");
  // The three bytes of a UTF-8 byte order mark before the front matter are accepted: the file
  // appears in the list and not among the problems.
  write_file(b.dir() / "bom.md", "\xEF\xBB\xBF---\nid: bom\ntitle: Marked\n---\n");
  // Two files, one id: the file named after it stands for it, whatever the names' order.
  write_file(b.dir() / "mism.md", "---\nid: twin\ntitle: Copy\nstate: en_cours\n---\n");
  write_file(b.dir() / "twin.md", "---\nid: twin\ntitle: Real\nstate: en_attente\n---\n");
  // With mism.md sorting before twin.md and this one after it, the file named after the id has to
  // win from both sides.
  write_file(b.dir() / "zz.md", "---\nid: twin\ntitle: Late copy\n---\n");
  // Neither named after the id: the first name stands for it (and is out of reach).
  write_file(b.dir() / "a-dup.md", "---\nid: dup\ntitle: First\n---\n");
  write_file(b.dir() / "b-dup.md", "---\nid: dup\ntitle: Second\n---\n");
  // A valid task past the size limit, and a link to a valid task outside the project.
  std::string big = "---\nid: big\ntitle: Big\n---\n";
  // Pads the file to one byte over the limit. Sizes are shown in KB rounded up, so this single
  // byte turns 1024 into 1025.
  big += std::string(kTaskFileMaxBytes + 1 - big.size(), 'x');
  write_file(b.dir() / "big.md", big);
  // Three steps up from the tasks folder: the data folder, the project, then the folder that holds
  // the project. The link's target is therefore outside it.
  fs::path outside = b.dir().parent_path().parent_path().parent_path() / "elsewhere.md";
  write_file(outside, "---\nid: away\ntitle: Away\n---\n");
  fs::create_symlink(outside, b.dir() / "away.md");
  // A cycle of parents, a task below it, and a task that is its own parent.
  write_file(b.file("C1"), "---\nid: C1\ntitle: Cycle one\nstate: en_cours\nparent: C2\n---\n");
  write_file(b.file("C2"), "---\nid: C2\ntitle: Cycle two\nparent: C1\n---\n");
  // Hangs below the cycle without being part of it. Going up from here never comes back to C3, so
  // it is not reported.
  write_file(b.file("C3"), "---\nid: C3\ntitle: Below\nparent: C2\n---\n");
  write_file(b.file("self"), "---\nid: self\ntitle: Self\nparent: self\n---\n");
  auto r = b.call("tasks_problems", json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  // Sorted by file name in byte order, so capitals come before small letters. A file gets one
  // entry, and the detail depends on the kind: the parent for a cycle, the id for an id or
  // duplicate problem, the size for a large file.
  EXPECT_EQ(r->dump(), R"([{"file":"C1.md","kind":"cycle","detail":"C2"},)"
                       R"({"file":"C2.md","kind":"cycle","detail":"C1"},)"
                       R"({"file":"a-dup.md","kind":"id","detail":"dup"},)"
                       R"({"file":"away.md","kind":"outside","detail":""},)"
                       R"({"file":"b-dup.md","kind":"duplicate","detail":"dup"},)"
                       R"({"file":"big.md","kind":"large","detail":"1025"},)"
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
  // The insertion fails if an id is already there, so this checks that no id is listed twice while
  // it gathers the titles.
  for (const auto& t : *listed) EXPECT_TRUE(titles.emplace(t["id"], t["title"]).second) << t["id"];
  // The titles show which file won: "Real" from twin.md and "First" from a-dup.md. Tasks in a
  // cycle or with an id that can't be reached are still listed, since the problem list is there to
  // explain them.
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
  // Reached by its id, each is refused with its own reason.
  EXPECT_EQ(b.err("task_set_state", {{"id", "big"}, {"state", "terminee"}, {"stamp", "T"}}),
            "cannot read: too large (1025 KB, at most 1024 KB)");
  // The link itself lies in the tasks folder under the right name, so the refusal has to come from
  // where it leads.
  EXPECT_EQ(b.err("task_set_state", {{"id", "away"}, {"state", "terminee"}, {"stamp", "T"}}),
            "cannot read: the file leads outside the project");
}
