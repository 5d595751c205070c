/*
 * Covers the project registry: how a folder path becomes an id and an accent, how projects.json is
 * loaded, listed and saved, and what opening a project does to its data folder. Several tests
 * plant a projects.json through the Harness callback, because the registry is read while the
 * harness starts, then compare answers, store, log and file. Others call the registry functions
 * directly. Two rules recur: an unreadable registry is copied aside before it may be replaced, and
 * a command whose save fails undoes its change in memory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness.hpp"
#include "projects/projects.hpp"

using namespace pm;
using namespace pm::test;

namespace {
// Joins plain text without escaping, so the arguments must hold no quotes or backslashes. `extra`
// goes in after the accent and must begin with a comma. Working on text allows a duplicate key,
// which a JSON object could not hold.
std::string project_json(const std::string& id, const std::string& path, const std::string& name,
                         const std::string& extra = "") {
  return R"({"id":")" + id + R"(","path":")" + path + R"(","name":")" + name +
         R"(","status":"active","createdAt":1,"accent":0)" + extra + "}";
}
// Keeps the order of the list, so comparing the result also tests the sorting.
std::vector<std::string> names(const ojson& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p["name"].get<std::string>());
  return out;
}
}  // namespace

TEST(Registry, HashVectors) {
  // The published vectors, on their normalised texts.
  EXPECT_EQ(fnv1a_hex("c:\\work\\demo"), "a962170a4ed8fc54");
  EXPECT_EQ(accent_for("a962170a4ed8fc54"), 5);
  EXPECT_EQ(fnv1a_hex("c:\\"), "f696dd190d7d304c");
  // With no byte to mix in, the hash stays at its starting value, written as 16 hex digits.
  EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
  // Linux: trailing separators go, the root stays, case is kept.
  EXPECT_EQ(normalize_project_path("/home/ada/Demo//"), "/home/ada/Demo");
  // Stripping stops at the last slash, since an empty path would no longer name the root.
  EXPECT_EQ(normalize_project_path("///"), "/");
  EXPECT_EQ(project_id_for("/home/ada/Demo/"), project_id_for("/home/ada/Demo"));
  EXPECT_NE(project_id_for("/home/ada/Demo"), project_id_for("/home/ada/demo"));
  // The id is the hash of the normalised path; "/srv/x" has nothing to strip, so both sides hash
  // the same text.
  EXPECT_EQ(project_id_for("/srv/x"), fnv1a_hex("/srv/x"));
}

TEST(Registry, RegisteringTheSameFolderAgainReactivatesTheFirstRecord) {
  Harness h;
  TempDir d;
  auto& s = h.store();
  // add_project_folder is called directly here, so the test itself holds the store's mutex. The
  // guard is declared after the harness and therefore unlocks before the store is destroyed.
  std::lock_guard lock(s.m);
  auto first = add_project_folder(s, (d.path / "Demo").string());
  EXPECT_EQ(first.name, "Demo");
  EXPECT_EQ(first.accent, accent_for(first.id));
  EXPECT_FALSE(first.last_opened_at.has_value());
  s.projects[0].status = ProjectStatus::Archived;
  // The added slash disappears in normalisation, so the folder gets the same id and the first
  // record is found again, now active.
  auto again = add_project_folder(s, (d.path / "Demo").string() + "/");
  EXPECT_EQ(s.projects.size(), 1u);
  EXPECT_EQ(again.path, first.path);
  EXPECT_EQ(again.status, ProjectStatus::Active);
  // The root has no last component to be named after, so the path itself becomes the name.
  auto root = add_project_folder(s, "/");
  EXPECT_EQ(root.name, "/");
}

// A registry is taken whole or not at all: one record with an accent of 300, without createdAt or
// with the status "Active" empties the list. Only "{}" is readable here: an absent projects member
// counts as no projects, so no copy is made.
TEST(Registry, LoadingUnreadableFiles) {
  struct Case {
    std::string content;
    bool backed_up;
  } cases[] = {
      {"", true},
      {"{}", false},
      {R"({"projects":[)" + project_json("a", "/a", "A", R"(,"accent":300)") + "]}", true},  // duplicate key
      {R"({"projects":[{"id":"a","path":"/a","name":"A","status":"active","accent":300,"createdAt":1}]})", true},
      {R"({"projects":[{"id":"a","path":"/a","name":"A","status":"active","accent":1}]})", true},  // no createdAt
      {R"({"projects":[{"id":"a","path":"/a","name":"A","status":"Active","accent":1,"createdAt":1}]})", true},
      {R"({"projects":[]} trailing)", true},
      {"\xff\xfe{}", true},  // not UTF-8
  };
  for (const auto& c : cases) {
    // A new harness for each case repeats the load at start and keeps the backup and the log of
    // one case out of the next.
    Harness h([&](const fs::path& config) { write_file(config / "projects.json", c.content); });
    EXPECT_EQ(h.text("list_projects"), "[]") << c.content;
    EXPECT_EQ(fs::exists(h.config_dir() / "projects.json.bak"), c.backed_up) << c.content;
    auto log = h.log_text();
    if (c.backed_up) {
      EXPECT_EQ(read_file(h.config_dir() / "projects.json.bak"), c.content);
      EXPECT_NE(log.find("[app_lib::projects][ERROR] registre illisible ("), std::string::npos) << log;
      EXPECT_NE(log.find(") : copie gardée dans " + (h.config_dir() / "projects.json.bak").string() +
                         ", on repart d'une liste vide"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log, "");
    }
    // Left as it is until the next save.
    EXPECT_EQ(read_file(h.config_dir() / "projects.json"), c.content);
  }
}

TEST(Registry, AFileThatCanBeNeitherReadNorCopiedIsNeverOverwritten) {
  // A folder named projects.json: reading and copying both fail.
  Harness h([](const fs::path& config) { write_file(config / "projects.json" / "keep", "x"); });
  // The load at start has already failed and logged both troubles. With no copy made, the rename
  // below must be refused at its save.
  EXPECT_NE(h.log_text().find("et la copie de sauvegarde a échoué ("), std::string::npos);
  TempDir d;
  fs::create_directories(d.path / "p");
  // The id is unknown, but the command saves all the same, and that save is what has to fail.
  auto r = h.call("rename_project", {{"id", "x"}, {"name", "y"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("cannot write: ", 0), 0u);
  EXPECT_EQ(read_file(h.config_dir() / "projects.json" / "keep"), "x");
}

TEST(Registry, EachUnreadableRegistryKeepsACopyOfItsOwn) {
  Harness h([](const fs::path& config) { write_file(config / "projects.json", "{\"first\""); });
  fs::path file = h.config_dir() / "projects.json";
  // Starts on another unreadable registry, then twice on the same one.
  write_file(file, "{\"second\"");
  // The first load finds .bak holding other bytes and writes .bak.2. The second finds its own
  // bytes already in .bak.2 and adds nothing, so there is no .bak.3. Older copies are kept, and
  // repeated starts on one bad file do not pile up more.
  ASSERT_TRUE(load_projects_store(*h.app).ok());
  ASSERT_TRUE(load_projects_store(*h.app).ok());
  EXPECT_EQ(read_file(h.config_dir() / "projects.json.bak"), "{\"first\"");
  EXPECT_EQ(read_file(h.config_dir() / "projects.json.bak.2"), "{\"second\"");
  EXPECT_FALSE(fs::exists(h.config_dir() / "projects.json.bak.3"));
  auto log = h.log_text();
  EXPECT_NE(log.find(") : copie gardée dans " + (h.config_dir() / "projects.json.bak.2").string() +
                     ", on repart d'une liste vide"),
            std::string::npos)
      << log;
}

TEST(Registry, SavedFormatAndOptionalMembers) {
  // a1 has none of the optional members, while b2 has them all plus an unknown "x". One file thus
  // shows the defaults, the values kept and what a save drops.
  std::string stored = R"({"projects":[)" + project_json("a1", "/nowhere/a", "A") + "," +
                       project_json("b2", "/nowhere/b", "B", R"(,"lastOpenedAt":5,"missing":true,"group":"G","x":1)") +
                       "]}";
  Harness h([&](const fs::path& config) { write_file(config / "projects.json", stored); });
  auto list = h.call("list_projects");
  ASSERT_TRUE(list.ok());
  // a1 is at index 1 because b2 has been opened and sorts first. Absent members are filled in with
  // null and "", and "missing" is true because /nowhere/a is not on the disk.
  EXPECT_EQ(
      (*list)[1].dump(),
      R"({"id":"a1","path":"/nowhere/a","name":"A","status":"active","createdAt":1,"lastOpenedAt":null,"missing":true,"accent":0,"group":""})");
  // A change saves the registry in its own format: declared order, two-space indent, no final LF.
  ASSERT_TRUE(h.call("set_project_status", {{"id", "a1"}, {"status", "archived"}}).ok());
  // The file differs from the listing: a1 keeps its stored "missing": false, since the disk check
  // serves the answer only, and the records stay in stored order, a1 before b2. The unknown "x" is
  // gone.
  EXPECT_EQ(
      read_file(h.config_dir() / "projects.json"),
      "{\n  \"projects\": [\n    {\n      \"id\": \"a1\",\n      \"path\": \"/nowhere/a\",\n      \"name\": \"A\",\n"
      "      \"status\": \"archived\",\n      \"createdAt\": 1,\n      \"lastOpenedAt\": null,\n"
      "      \"missing\": false,\n      \"accent\": 0,\n      \"group\": \"\"\n    },\n    {\n"
      "      \"id\": \"b2\",\n      \"path\": \"/nowhere/b\",\n      \"name\": \"B\",\n      \"status\": \"active\",\n"
      "      \"createdAt\": 1,\n      \"lastOpenedAt\": 5,\n      \"missing\": true,\n      \"accent\": 0,\n"
      "      \"group\": \"G\"\n    }\n  ]\n}");
}

TEST(Registry, EmptyRegistryIsWrittenWithAnEmptyArray) {
  Harness h;
  // An unknown id changes nothing but still saves, which gets an empty registry written.
  ASSERT_TRUE(h.call("set_project_status", {{"id", "none"}, {"status", "active"}}).ok());
  EXPECT_EQ(read_file(h.config_dir() / "projects.json"), "{\n  \"projects\": []\n}");
}

TEST(Registry, ListOrderAndMissing) {
  TempDir d;
  fs::create_directories(d.path / "alpha");
  std::string stored = R"({"projects":[)" + project_json("1", "/nowhere/beta", "beta") + "," +
                       project_json("2", (d.path / "alpha").string(), "Alpha") + "," +
                       project_json("3", "/nowhere/p1", "Projet", R"(,"lastOpenedAt":100)") + "," +
                       project_json("4", "/nowhere/p2", "projet", R"(,"lastOpenedAt":100)") + "," +
                       project_json("5", "/nowhere/new", "zeta", R"(,"lastOpenedAt":200)") + "," +
                       project_json("6", "/nowhere/sigma", "ΟΔΟΣ") + "," + project_json("7", "/nowhere/s2", "οδος") +
                       "]}";
  Harness h([&](const fs::path& config) { write_file(config / "projects.json", stored); });
  auto list = *h.call("list_projects");
  // Opened projects come first, latest first: zeta at 200, then the two at 100. The rest follow by
  // name regardless of case. Lowering ΟΔΟΣ letter by letter would give οδοσ, which sorts after
  // οδος because σ comes after ς, so the order here needs the final sigma handled as well.
  EXPECT_EQ(names(list), (std::vector<std::string>{"zeta", "Projet", "projet", "Alpha", "beta", "ΟΔΟΣ", "οδος"}));
  // Index 3 is Alpha, whose folder was created above; index 4 is beta, whose path does not exist.
  EXPECT_FALSE(list[3]["missing"].get<bool>());
  EXPECT_TRUE(list[4]["missing"].get<bool>());
  // The file keeps what it held.
  ASSERT_TRUE(h.call("rename_project", {{"id", "1"}, {"name", "  beta two  "}}).ok());
  EXPECT_EQ(find_project(h.store(), "1")->name, "beta two");
  // The listing has just reported several projects as missing; that result must not reach the file
  // when a rename saves it.
  EXPECT_EQ(read_file(h.config_dir() / "projects.json").find("\"missing\": true"), std::string::npos);
  // A name that trims to nothing is ignored: the command succeeds and the old name stays.
  ASSERT_TRUE(h.call("rename_project", {{"id", "1"}, {"name", "   "}}).ok());
  EXPECT_EQ(find_project(h.store(), "1")->name, "beta two");

  EXPECT_EQ(h.text("get_project", {{"id", "nope"}}), "null");
  EXPECT_EQ((*h.call("get_project", {{"id", "2"}}))["missing"], false);
  // The folder's presence is checked at each call, so removing it changes the next answer without
  // a reload.
  fs::remove(d.path / "alpha");
  EXPECT_EQ((*h.call("get_project", {{"id", "2"}}))["missing"], true);
}

TEST(Registry, AFailedSaveRollsBackAndFails) {
  Harness h;
  TempDir d;
  auto id = h.add_project(d.path / "site");
  // The configuration folder vanishes: the registry cannot be saved.
  fs::remove_all(h.config_dir());
  auto r = h.call("set_project_status", {{"id", id}, {"status", "archived"}});
  ASSERT_FALSE(r.ok());
  // The folder that should receive the file is gone, and the system's own reason follows the
  // prefix.
  EXPECT_EQ(r.error(), "cannot write: No such file or directory");
  // The archived status must not outlive the failed save, or memory and file would disagree.
  EXPECT_EQ(find_project(h.store(), id)->status, ProjectStatus::Active);
  EXPECT_NE(h.log_text().find("cannot write the registry: "), std::string::npos);
  // Opening still works in memory: touching stays silent.
  touch_project(h.store(), id);
  // Unlike the command above, touching keeps its change in memory when the save fails, so the
  // project still counts as opened.
  EXPECT_TRUE(find_project(h.store(), id)->last_opened_at.has_value());
}

TEST(OpeningAProject, TouchMarksItOpenedAndEnsuresItsDataFolder) {
  Harness h;
  TempDir d;
  auto id = h.add_project(d.path / "site");
  // Archived first, so that the Active status checked below can be put down to the touch.
  ASSERT_TRUE(h.call("set_project_status", {{"id", id}, {"status", "archived"}}).ok());
  fs::remove_all(d.path / "site");
  touch_project(h.store(), id);
  // A deleted folder is not made again (it may be a drive that is not mounted).
  EXPECT_FALSE(fs::exists(d.path / "site"));
  fs::create_directories(d.path / "site");
  // Now that the project's folder is back, the same call creates the data folder in it and writes
  // the .gitignore.
  touch_project(h.store(), id);
  auto p = *find_project(h.store(), id);
  EXPECT_EQ(p.status, ProjectStatus::Active);
  ASSERT_TRUE(p.last_opened_at.has_value());
  EXPECT_EQ(read_file(d.path / "site" / ".pellow-marsk" / ".gitignore"),
            "# Written by pellow-marsk.\n"
            "\n"
            "# Sortie d'exécution, et les transcriptions de conversation avec elle.\n"
            "# Ça se régénère et ça ne se relit pas.\n"
            "logs/\n"
            "\n"
            "# L'état de mon poste : quels fils sont ouverts, dans quel cadre, de\n"
            "# quelle couleur. Personne d'autre n'en veut, et les identifiants de\n"
            "# session qu'il désigne vivent hors du dépôt — cloné, il ne rouvrirait\n"
            "# rien. Il change aussi à chaque onglet ouvert ou fermé : versionné, il\n"
            "# salit `git status` toute la journée.\n"
            "conversations.json\n"
            "\n"
            "# Les images collées dans une conversation. Une conversation est\n"
            "# éphémère ; une tâche ne l'est pas, et ses photos à elle sont dans\n"
            "# captures/.\n"
            "attachments/\n");

  // Unknown ids only rewrite the registry.
  auto before = fs::last_write_time(h.config_dir() / "projects.json");
  // File times can be too coarse to tell two quick writes apart; the pause makes a rewrite show as
  // a different time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  touch_project(h.store(), "unknown");
  EXPECT_NE(fs::last_write_time(h.config_dir() / "projects.json"), before);
}

TEST(OpeningAProject, GitignoreKeepsTheUsersLinesAndAddsOnlyWhatIsMissing) {
  TempDir d;
  auto file = d.path / ".pellow-marsk" / ".gitignore";
  struct Case {
    std::string before;
    std::vector<std::string> appended;  // entries expected to be added
  } cases[] = {
      {"  logs/  \nconversations.json\r\nnode_modules/\n", {"attachments/"}},
      {"/logs/\nlogs\nlogs/*\nconversations.json\nattachments/\n", {"logs/"}},
      {"conversations.json\nattachments/", {"logs/"}},
      {"", {"logs/", "conversations.json", "attachments/"}},
  };
  for (const auto& c : cases) {
    write_file(file, c.before);
    ensure_project_folder(d.path);
    auto after = read_file(file);
    if (c.before.empty()) {
      // An empty file gets the full text with its header, as a new one would. Leaving the loop
      // here also keeps back() below from being called on an empty string.
      EXPECT_EQ(after.rfind("# Written by pellow-marsk.\n\n", 0), 0u);
      continue;
    }
    // The user's text must stay unchanged at the front. Where it lacks a final newline, one is
    // added first, or the next line would run on from "attachments/".
    std::string expect_prefix = c.before.back() == '\n' ? c.before : c.before + "\n";
    EXPECT_EQ(after.substr(0, expect_prefix.size()), expect_prefix) << c.before;
    // The search starts after the user's part, so an entry that was already there does not count,
    // and the newlines on both sides demand a whole line.
    for (const auto& e : c.appended) EXPECT_NE(after.find("\n" + e + "\n", expect_prefix.size()), std::string::npos);
    EXPECT_EQ(after.find("# Written by"), std::string::npos);
  }

  // All three present: not rewritten at all.
  write_file(file, "logs/\nconversations.json\nattachments/\n");
  auto before = fs::last_write_time(file);
  // Without the pause, a rewrite could land on the same file time and pass for no rewrite.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ensure_project_folder(d.path);
  EXPECT_EQ(fs::last_write_time(file), before);

  // Not UTF-8: left untouched rather than rebuilt from empty.
  write_file(file, "\xff\xfe secrets/\n");
  ensure_project_folder(d.path);
  EXPECT_EQ(read_file(file), "\xff\xfe secrets/\n");
}
