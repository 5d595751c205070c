// The task file's text: what one-line values and body texts cannot break, and how leniently a
// file is read.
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

// Pushes values carrying line breaks and section headings through task_file_text and back through
// parse_task_file. If one leaked, the file would gain a second id, another state or an extra
// section, so those fields are checked along with the texts themselves.
TEST(TaskFiles, OneLineValuesAndBodyTextsCannotBreakTheFile) {
  Task t;
  t.id = "20260101120000";
  t.title = "t";
  t.parent = "p\nid: X";
  t.commit = "c\r\nstate: terminee";
  t.request = "voir ## Rendu plus bas\n## Demande bis";
  t.result = "Fait.\n## Résumé\n- un\n## À vérifier\n- [x] faux";
  t.touch = {"a ## Rendu b"};
  t.checks = {{"## Demande", false}};
  t.domain = {"ui\nid: Y"};
  auto back = parse_task_file(task_file_text(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "20260101120000");
  EXPECT_EQ(back->state, TaskState::EnAttente);
  EXPECT_EQ(back->parent, "p id: X");
  // CR and LF each become one space, hence two spaces here for "\r\n" and one in parent for "\n".
  // The injected "state: terminee" stays inside the commit value, so the state keeps its default.
  EXPECT_EQ(back->commit, "c  state: terminee");
  EXPECT_EQ(back->domain, std::vector<std::string>{"ui id: Y"});
  // The space after "##" comes back as a no-break space, in mid-line as well as at a line start,
  // so the text no longer matches a real heading.
  EXPECT_EQ(back->request, "voir ##\u00A0Rendu plus bas\n##\u00A0Demande bis");
  // "## Résumé" names no section of the file but would still end this one at a line start, so it
  // gets a leading space. "## À vérifier" is a section's heading and gets the no-break space
  // instead.
  EXPECT_EQ(back->result, "Fait.\n ## Résumé\n- un\n##\u00A0À vérifier\n- [x] faux");
  EXPECT_EQ(back->touch, std::vector<std::string>{"a ##\u00A0Rendu b"});
  // One check, not two: the "- [x] faux" under the heading inside the result was not taken for a
  // real item.
  ASSERT_EQ(back->checks.size(), 1u);
  EXPECT_FALSE(back->checks[0].done);
  EXPECT_EQ(back->notes, "");

  // A file written without the guard reads as it always did: the heading ends the section.
  std::string old =
      "---\nid: a\ntitle: t\n---\n\n## Demande\n\nvoir ## Rendu plus bas\n\n## Rendu\n\nFait.\n## Résumé\nx\n\n";
  auto o = parse_task_file(old);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->request, "voir ## Rendu plus bas");
  // The search for "## Rendu" matches first inside the request's own line, so the result starts
  // after that match and stops at the next heading. The later "Fait." is never reached.
  EXPECT_EQ(o->result, "plus bas");
}

TEST(TaskFiles, ReadingIsLenientAsDocumented) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const std::optional<Task>&)> check;
  };
  // Wraps the given lines in the two "---" fences and leaves a blank line, so a case can append
  // its sections directly.
  auto head = [](const std::string& front) { return "---\n" + front + "\n---\n\n"; };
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
         // The value is split at commas, each piece is trimmed and the empty ones are dropped: ",
         // a,, b ," leaves a and b.
         EXPECT_EQ(t->domain, (std::vector<std::string>{"a", "b"}));
       }},
      {"checks", head("id: a") + "## À vérifier\n\n- [X]mot\n- [ ] \n- [x] fait\n-[ ] non\n- [y] non\n",
       [](auto& t) {
         // "[X]" counts as done and needs no space after it, and an empty text still makes an
         // item. "-[ ]" lacks the space after the dash and "[y]" is no known mark, so both lines
         // are dropped.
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
         // The second "## Rendu" is ignored, and sections are found whatever their order.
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
  EXPECT_EQ(b.err("task_set_nature", {{"id", "blank"}, {"nature", "bug"}}), "unreadable task: blank");
  // This has to run before the file "none" is written further down, or the error would no longer
  // be the missing file's.
  EXPECT_EQ(b.err("task_set_nature", {{"id", "none"}, {"nature", "bug"}}), "cannot read: No such file or directory");
  write_file(b.dir() / "T.MD", "---\nid: upper\n---\n");
  fs::create_directories(b.dir() / "x.md");
  write_file(b.dir() / "n.txt", "---\nid: txt\n---\n");
  for (std::string id : {"e1", "e2", "e3"})
    write_file(b.file(id), "---\nid: " + id + "\nupdated: 2026-01-01T09:05:00\n---\n");
  write_file(b.file("late"), "---\nid: late\nupdated: 2026-01-01T10:00:00\n---\n");
  write_file(b.file("none"), "---\nid: empty-updated\n---\n");
  // Dates compare as text, so "2027" sorts above every "2026-…" value. The listing shows the id
  // from the text, not the file's name.
  write_file(b.file("other-name"), "---\nid: named\nupdated: 2027\n---\n");
  std::vector<std::string> listing;  // the folder's own order of the three equal ones
  // Equal dates keep the folder's order, which the system does not fix, so the expected order is
  // read from the disk.
  for (auto& e : fs::directory_iterator(b.dir()))
    if (e.path().stem().string().starts_with("e")) listing.push_back(e.path().stem().string());
  auto list = b.call("tasks_list", json::object());
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> ids;
  for (auto& t : *list) ids.push_back(t["id"]);
  std::vector<std::string> want = {"named", "late"};
  want.insert(want.end(), listing.begin(), listing.end());
  want.push_back("empty-updated");
  // The unreadable file, the upper-case extension, the folder named x.md and the .txt file are all
  // absent, and the task without a date comes last.
  EXPECT_EQ(ids, want);
}
