// Git repositories of a project and their status: discovery, ahead and behind, fetch, git missing,
// a folder gone, file names as on disk, and the porcelain lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <numeric>

#include "core/ports/oneshot.hpp"
#include "core/text.hpp"
#include "git/git.hpp"
#include "git_fixture.hpp"
#include "harness.hpp"
#include "platform/process.hpp"

using namespace pm;
using namespace pm::test;

// ---- Repositories and status

TEST_F(Git, DiscoveryListsNestedRepositoriesDeepestFirstAndSkipsHiddenAndDependencyFolders) {
  init(p.root);
  // Of these, node_modules/x and .cache/z are skipped by name. The repository four folders down is
  // listed, but the one a level deeper is not.
  for (const char* sub : {"packages/lib", "Build/y", "node_modules/x", ".cache/z", "a/b/c/d", "a/b/c/d/e"})
    init(p.root / sub);
  git(p.root, {"worktree", "add", "-q", "wt", "-b", "side"});  // a ".git" file
  ASSERT_TRUE(fs::is_regular_file(p.root / "wt" / ".git"));

  ojson list = ok("git_repos");
  auto paths = repo_paths(list);
  // Eight repositories exist with the root and the worktree; the three left out bring the list to
  // five. The worktree counts although its .git is a file.
  ASSERT_EQ(paths.size(), 5u) << list.dump();
  EXPECT_EQ(paths[0], "a/b/c/d");
  // Equal depths keep the walk's order: that of the project folder's listing.
  std::vector<std::string> depth_two;
  // A folder's listing has no fixed order, so the expected order is taken from the same listing
  // instead of being written down.
  for (const auto& e : fs::directory_iterator(p.root)) {
    auto n = e.path().filename().string();
    if (n == "packages") depth_two.push_back("packages/lib");
    if (n == "Build") depth_two.push_back("Build/y");
  }
  EXPECT_EQ((std::vector<std::string>{paths[1], paths[2]}), depth_two);
  EXPECT_EQ(paths[3], "wt");
  EXPECT_EQ(paths[4], "");
  // The root's own path is empty, so it goes by the name "shop"; the others are named by their
  // path.
  EXPECT_EQ(list[4]["name"], "shop");
  EXPECT_EQ(list[4]["branch"], "main");
  EXPECT_EQ(list[3]["branch"], "side");
  EXPECT_EQ(list[0]["name"], "a/b/c/d");
  // Without an upstream there is nothing to compare with: the counts are null, which is not the
  // same as 0.
  EXPECT_TRUE(list[4]["ahead"].is_null());
  EXPECT_TRUE(list[4]["behind"].is_null());

  EXPECT_EQ(ok("git_repos_cached").dump(), list.dump());
  // For an unknown project the cached list is just empty, while the real read below fails.
  EXPECT_EQ(p.h.text("git_repos_cached", {{"projectId", "0000000000000000"}}), "[]");
  EXPECT_EQ(err("git_repos", {{"projectId", "0000000000000000"}}), "unknown project: 0000000000000000");
}

TEST_F(Git, AheadAndBehindAgainstTheUpstream) {
  fs::path a = p.root, b = p.h.env.dir.path / "other";
  clone(a);
  clone(b);
  commit(b, "b.txt", "b\n", "from b");
  git(b, {"push", "-q"});
  commit(a, "a1.txt", "1\n", "a one");
  commit(a, "a2.txt", "2\n", "a two");
  // Behind is counted against what the last fetch brought, so without this the commit pushed by b
  // would not be seen.
  git(a, {"fetch", "-q"});
  ojson list = ok("git_repos");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["ahead"], 2);
  EXPECT_EQ(list[0]["behind"], 1);
  EXPECT_EQ(list[0]["changes"].dump(), "[]");
}

TEST_F(Git, FetchListsEveryRepositoryWhenOneRemoteIsUnreachable) {
  clone(p.root / "good");
  init(p.root / "bad");
  // The address is a local path that does not exist, so this fetch fails without needing a
  // network.
  git(p.root / "bad", {"remote", "add", "origin", (p.h.env.dir.path / "nowhere.git").string()});
  ojson list = ok("git_fetch");
  auto paths = repo_paths(list);
  // Both lie at the same depth, where the order follows the folder's listing, so the names are
  // sorted before comparing.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"bad", "good"}));
  // A fetch also replaces the remembered list with the one it returns.
  EXPECT_EQ(ok("git_repos_cached").dump(), list.dump());
}

TEST_F(Git, WithoutGitTheListIsEmptyAndOtherCommandsSayGitIsMissing) {
  init(p.root);
  {
    // Empties the search path for this block only, so that no git is found.
    PathGuard guard("");
    EXPECT_EQ(ok("git_repos").dump(), "[]");
    EXPECT_TRUE(starts_with(err("git_log", {{"repo", ""}}), "git introuvable : No such file or directory"))
        << err("git_log", {{"repo", ""}});
  }
  // Git is reachable again, but a program cannot be started in a folder that does not exist, and
  // that failure gets the same message. The incoming read below answers with empty lists instead.
  EXPECT_TRUE(starts_with(err("git_log", {{"repo", "missing"}}), "git introuvable : "));
  EXPECT_EQ(ok("git_incoming", {{"repo", "missing"}}).dump(), R"({"commits":[],"files":[]})");
}

TEST_F(Git, ProjectFolderThatNoLongerExistsListsNothing) {
  fs::remove_all(p.root);
  // A missing folder is an empty list for both commands, not an error.
  EXPECT_EQ(ok("git_repos").dump(), "[]");
  EXPECT_EQ(ok("git_fetch").dump(), "[]");
}

TEST_F(Git, StatusNamesFilesAsOnDisk) {
  init(p.root);
  commit(p.root, "old.txt", "old\n", "old");
  git(p.root, {"mv", "old.txt", "new.txt"});
  write_file(p.root / "u.txt", "u");
  write_file(p.root / "café.txt", "c");
  write_file(p.root / "tab\there.txt", "t");
  // The arrow is part of this name and must not be taken for a rename. The tab and the quotes in
  // the others make git print those names quoted and escaped.
  write_file(p.root / "a -> b.txt", "a");
  write_file(p.root / "say \"hi\".txt", "q");
  ojson list = ok("git_repos");
  ASSERT_EQ(list.size(), 1u);
  // A set, because the order of the changes is not what this test is about.
  std::set<std::string> changes;
  for (const auto& c : list[0]["changes"]) changes.insert(c.dump());
  std::set<std::string> expected;
  // Fills the fields in the order the command writes them, so that the dumped texts can be
  // compared.
  auto change = [](const std::string& status, const std::string& path) {
    ojson c = ojson::object();
    c["status"] = status;
    c["path"] = path;
    return c.dump();
  };
  // A rename is reported under its new name alone.
  expected.insert(change("R", "new.txt"));
  for (const char* n : {"u.txt", "café.txt", "tab\there.txt", "a -> b.txt", "say \"hi\".txt"})
    expected.insert(change("??", n));
  EXPECT_EQ(changes, expected);

  // A failed run that wrote nothing on its standard error fails with the empty text.
  auto silent = run_git(p.root, {"diff", "--cached", "--quiet"});
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), "");
}

// The list is read on a timer: its status read refreshes no index, so it never holds the
// index's lock against a git command of the user's own.
TEST_F(Git, ReadingTheListLeavesTheIndexAlone) {
  init(p.root);
  commit(p.root, "a.txt", "a\n", "a");
  // The file's times move on, its content stays: a status that may lock rewrites the index.
  auto index = p.root / ".git" / "index";
  // The index remembers each file's time. With a different one, status has to read the content
  // again and would normally store the new time in the index.
  auto later = fs::last_write_time(p.root / "a.txt") + std::chrono::seconds(5);
  fs::last_write_time(p.root / "a.txt", later);
  // Sets the index well into the past, so that a rewrite during the test gives a clearly newer
  // time even where the file system's clock is coarse.
  fs::last_write_time(index, fs::last_write_time(index) - std::chrono::seconds(10));
  // Read back from the file, since the file system may round the time that was set.
  auto before = fs::last_write_time(index);
  ojson list = ok("git_repos");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["changes"].empty()) << list.dump();
  EXPECT_EQ(fs::last_write_time(index), before);
}

TEST(GitParsing, PorcelainLines) {
  // The wanted pair is status and path; nullopt stands for a line without a path. The two status
  // columns are trimmed, so " M" becomes "M". A rename keeps what follows the arrow, and an arrow
  // inside quotes does not split: "a -> b" -> "c d" gives c d. Quoted names lose their escapes,
  // and a quote that is never closed still gives the rest of the line.
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"?? a.txt", std::pair{"??", "a.txt"}},
      {" M src/x.cpp", std::pair{"M", "src/x.cpp"}},
      {"R  old.txt -> new.txt", std::pair{"R", "new.txt"}},
      {"R  \"a -> b\" -> \"c d\"", std::pair{"R", "c d"}},
      {"?? \"caf\\303\\251.txt\"", std::pair{"??", "café.txt"}},
      {"?? \"q\\\"\\\\\\n.txt\"", std::pair{"??", "q\"\\\n.txt"}},
      {"?? \"unfinished", std::pair{"??", "unfinished"}},
      {"?? ", std::nullopt},
      {"M  ", std::nullopt},
      {"?? \"\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_porcelain_line(c.line);
    if (!c.want) {
      EXPECT_FALSE(got) << c.line;
      continue;
    }
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->status, c.want->first) << c.line;
    EXPECT_EQ(got->path, c.want->second) << c.line;
  }
}
