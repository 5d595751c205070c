/*
 * Runs the project commands through a Harness: grouping, forgetting and picking folders, and
 * handing links or folders to the system. The outside world is scripted before the call that meets
 * it: dialogs.next_folder is what the folder picker answers, opener records requests or fails with
 * a given text, and save_blocked makes the store refuse to save. The tests then compare the answer
 * with the store, projects.json or the log, since a change must reach both memory and disk or be
 * undone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/text.hpp"
#include "harness.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Finds an entry by id so that the tests do not depend on the list's order. An absent id gives
// null, which equals none of the expected group names.
ojson find_in(const ojson& list, const std::string& id) {
  for (const auto& p : list)
    if (p["id"] == id) return p;
  return nullptr;
}

}  // namespace

TEST(ProjectGroups, SetGroupTrimsAndCutsAtFortyCharacters) {
  Harness h;
  auto id = h.add_project(h.env.dir.path / "shop");
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"  Clients  ", "Clients"},
      {std::string(45, 'a'), std::string(40, 'a')},
      {[] {
         // This letter takes two bytes in UTF-8, so a cut at 40 bytes would leave 20 of them.
         // Expecting 40 shows that the limit counts characters.
         std::string s;
         for (int i = 0; i < 45; ++i) s += "é";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "é";
         return s;
       }()},
      // Trimmed first, then cut: the inner space at position 40 stays.
      {"  " + std::string(39, 'b') + " c", std::string(39, 'b') + " "},
      {"     ", ""},
  };
  for (const auto& c : cases) {
    // The same project serves all the cases, so each one replaces the group left by the one
    // before, and the blank last case clears it.
    auto r = h.call("set_project_group", {{"id", id}, {"group", c.given}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(find_in(*r, id)["group"], c.stored) << c.given;
  }
}

TEST(ProjectGroups, UnknownIdAnswersTheListAndStillSaves) {
  Harness h;
  auto id = h.add_project(h.env.dir.path / "shop");
  // With the file removed, its presence after the call proves a save, which the unchanged list
  // could not show.
  fs::remove(h.config_dir() / "projects.json");
  auto r = h.call("set_project_group", {{"id", "0000000000000000"}, {"group", "X"}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["group"], "");
  EXPECT_TRUE(fs::exists(h.config_dir() / "projects.json"));
  (void)id;
}

TEST(ProjectGroups, RenameMovesEveryMemberAndEmptyFromMeansUngrouped) {
  Harness h;
  auto a = h.add_project(h.env.dir.path / "a");
  auto b = h.add_project(h.env.dir.path / "b");
  auto c = h.add_project(h.env.dir.path / "c");
  ASSERT_TRUE(h.call("set_project_group", {{"id", c}, {"group", "Perso"}}).ok());

  // a and b have no group, so the empty `from` matches both, while c stays in Perso. The new name
  // is trimmed as it is when setting a group.
  auto r = h.call("rename_project_group", {{"from", ""}, {"to", "  Clients "}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(find_in(*r, a)["group"], "Clients");
  EXPECT_EQ(find_in(*r, b)["group"], "Clients");
  EXPECT_EQ(find_in(*r, c)["group"], "Perso");

  // Exact, case-sensitive match on `from`.
  r = h.call("rename_project_group", {{"from", "clients"}, {"to", "X"}});
  EXPECT_EQ(find_in(*r, a)["group"], "Clients");
  // An empty new name dissolves the group.
  r = h.call("rename_project_group", {{"from", "Clients"}, {"to", "   "}});
  EXPECT_EQ(find_in(*r, a)["group"], "");
  EXPECT_EQ(find_in(*r, b)["group"], "");
  EXPECT_EQ(find_in(*r, c)["group"], "Perso");
}

TEST(ProjectGroups, AFailedSaveRollsBackAndSaysSo) {
  Harness h;
  auto id = h.add_project(h.env.dir.path / "a");
  // Makes the next save fail; the test relies only on the "cannot write: " prefix of the error.
  h.store().save_blocked = "disk on fire";
  auto r = h.call("set_project_group", {{"id", id}, {"group", "G"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error(), "cannot write: ")) << r.error();
  // The old empty group must be back in memory, or the running program would show a group that the
  // file lacks.
  EXPECT_EQ(h.store().projects[0].group, "");
}

TEST(ForgetAndPick, ForgetThenPickTheSameFolderMakesAFreshRecord) {
  Harness h;
  fs::path folder = h.env.dir.path / "shop";
  auto id = h.add_project(folder);
  ASSERT_TRUE(h.call("set_project_group", {{"id", id}, {"group", "G"}}).ok());
  // A last opening and a group are put on the old record so that null and "" further down show
  // that nothing was inherited.
  h.store().projects[0].last_opened_at = 5;
  auto before = h.store().projects[0];

  auto list = h.call("forget_project", {{"id", id}});
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  // Forgetting drops the record only; the folder on disk stays.
  EXPECT_TRUE(fs::exists(folder));

  // The new createdAt must be strictly later than the old one, and two records made within one
  // clock tick could be equal.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  h.dialogs.next_folder = folder;
  auto picked = h.call("pick_project");
  ASSERT_TRUE(picked.ok()) << picked.error();
  EXPECT_EQ(h.dialogs.titles.back(), "Choisir le dossier du projet");
  // The id is derived from the folder's path and the accent from the id, so both come back the
  // same for the same folder.
  EXPECT_EQ((*picked)["id"], id);
  EXPECT_EQ((*picked)["accent"], before.accent);
  EXPECT_GT((*picked)["createdAt"].get<std::int64_t>(), before.created_at);
  EXPECT_TRUE((*picked)["lastOpenedAt"].is_null());
  EXPECT_EQ((*picked)["group"], "");
  EXPECT_NE(read_file(h.config_dir() / "projects.json").find(id), std::string::npos);
}

TEST(ForgetAndPick, PickingARegisteredFolderAnswersItActive) {
  Harness h;
  fs::path folder = h.env.dir.path / "shop";
  auto id = h.add_project(folder);
  // Archived first, so that the "active" answered below is a change made by the pick.
  ASSERT_TRUE(h.call("set_project_status", {{"id", id}, {"status", "archived"}}).ok());
  h.dialogs.next_folder = folder;
  auto picked = h.call("pick_project");
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ((*picked)["status"], "active");
  EXPECT_EQ(h.store().projects.size(), 1u);
  // The page names the dialog in its language; a title it cannot show keeps the dialog's own.
  for (const auto& [asked, shown] : std::vector<std::pair<std::string, std::string>>{
           {" Choose the project's folder ", "Choose the project's folder"},
           {"  ", "Choisir le dossier du projet"},
           {"two\nlines", "Choisir le dossier du projet"},
           {std::string(201, 'x'), "Choisir le dossier du projet"}}) {
    h.dialogs.next_folder = folder;
    ASSERT_TRUE(h.call("pick_project", {{"title", asked}}).ok());
    // The first title is shown trimmed. A blank one, one with a line break and one of 201
    // characters each fall back to the French default.
    EXPECT_EQ(h.dialogs.titles.back(), shown) << asked;
  }
}

TEST(ForgetAndPick, CancelledPickChangesNothing) {
  Harness h;
  h.add_project(h.env.dir.path / "shop");
  auto before = read_file(h.config_dir() / "projects.json");
  // An empty optional acts as a dialog closed without a choice: the command succeeds with null and
  // leaves the file alone.
  h.dialogs.next_folder.reset();
  auto r = h.call("pick_project");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(read_file(h.config_dir() / "projects.json"), before);
}

TEST(ForgetAndPick, AFailedSaveOfAPickLeavesTheRegistryAsItWas) {
  Harness h;
  h.store().save_blocked = "unreadable";
  h.dialogs.next_folder = h.env.dir.path / "new";
  // The folder exists, so the pick gets as far as the blocked save, and the record must not stay
  // in the store afterwards.
  fs::create_directories(*h.dialogs.next_folder);
  auto r = h.call("pick_project");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error(), "cannot write: "));
  EXPECT_TRUE(h.store().projects.empty());
}

TEST(Opener, OnlyHttpAndHttpsLinksAreOpened) {
  Harness h;
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://example.com/a?b#c", true}, {"http://", true},
      {"HTTP://example.com", false},       {"mailto:me@example.com", false},
      {"file:///etc/passwd", false},       {" https://x.y", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    auto r = h.call("open_external", {{"url", c.url}});
    ASSERT_TRUE(r.ok());
    // A refused link also answers null with success, so the opener's record and the log are what
    // tell the two outcomes apart.
    EXPECT_TRUE(r->is_null());
    // After a refusal, back() may still hold an earlier accepted link. Comparing it with this
    // case's address works because the addresses in the table are all different.
    bool opened = !h.opener.urls.empty() && h.opener.urls.back() == c.url;
    EXPECT_EQ(opened, c.opened) << c.url;
    if (!c.opened) {
      EXPECT_NE(h.log_text().find("link refused (scheme not allowed): " + c.url), std::string::npos) << c.url;
    }
  }
}

TEST(Opener, RevealHandsTheProjectFolderOver) {
  Harness h;
  fs::path folder = h.env.dir.path / "shop";
  auto id = h.add_project(folder);
  // An unknown id answers null just as a known one does, so the empty record on the next line is
  // the real check.
  EXPECT_TRUE(h.call("reveal_in_explorer", {{"id", "ffffffffffffffff"}})->is_null());
  EXPECT_TRUE(h.opener.revealed.empty());
  EXPECT_TRUE(h.call("reveal_in_explorer", {{"id", id}})->is_null());
  ASSERT_EQ(h.opener.revealed.size(), 1u);
  EXPECT_EQ(h.opener.revealed[0], folder);
}

TEST(Opener, FailuresAreLoggedAndAnswerNull) {
  Harness h;
  auto id = h.add_project(h.env.dir.path / "shop");
  // Both commands meet the same failure text, and each logs it behind its own French prefix.
  h.opener.fail = "no file manager";
  EXPECT_TRUE(h.call("reveal_in_explorer", {{"id", id}})->is_null());
  EXPECT_TRUE(h.call("open_external", {{"url", "https://example.com"}})->is_null());
  auto log = h.log_text();
  EXPECT_NE(log.find("reveal impossible : no file manager"), std::string::npos) << log;
  EXPECT_NE(log.find("ouverture du lien impossible : no file manager"), std::string::npos) << log;
}
