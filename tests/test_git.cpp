/*
 * Drives the git commands of the application against real repositories in a temporary tree, and
 * the parsers beneath them against fixed lines. The fixture builds repositories and remotes with
 * its own git runner, sends a command through the harness, then asks git again what really
 * changed, so an answer is checked against the repository and not just against itself. The
 * parsers, the cache of analyses and the process runner are also called directly, without the
 * fixture. The analysis tests put a recording query, or a scripted agent, where the application
 * looks for its agent client. Environment variables and the analysis cache belong to the whole
 * process, so what one test puts there can be seen by the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <numeric>

#include "agent_fixture.hpp"
#include "core/ports/oneshot.hpp"
#include "core/text.hpp"
#include "git/git.hpp"
#include "harness.hpp"
#include "platform/process.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Real git on repositories made in the harness's temporary tree; no user or system setting.
struct Git : ::testing::Test {
  // The harness member is built before this body runs, so its home folder is already known. The
  // default branch has to be set here because the tests push, switch to and expect `main`,
  // whatever git would choose by itself.
  Git() {
    ::setenv("GIT_CONFIG_GLOBAL", (p.h.env.home / ".gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    write_file(p.h.env.home / ".gitconfig", "[init]\n\tdefaultBranch = main\n");
  }

  // Runs git in `dir`; the test fails when git does.
  std::string git(const fs::path& dir, std::vector<std::string> args) {
    // The argument list includes the program's own name as its first element, so "git" is given
    // twice: once to find the program, once as argument zero.
    proc::SpawnSpec spec;
    spec.program = "git";
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = dir;
    auto done = proc::run_to_end(spec);
    EXPECT_TRUE(done.ok()) << done.error();
    // Reading `done->code` needs a result, so a failed start leaves here. A non-zero exit only
    // records a failure and still returns the output, which lets the test go on and show more.
    if (!done.ok()) return "";
    EXPECT_EQ(done->code, 0) << "git " << args[0] << ": " << done->err;
    return done->out;
  }
  // Commits need a name and an address, and the fixture's global file sets neither. They are
  // written into each repository; the log test relies on the author being "Test".
  void identity(const fs::path& dir) {
    git(dir, {"config", "user.name", "Test"});
    git(dir, {"config", "user.email", "test@example.com"});
  }
  // With `with_commit` false the branch exists in name only: HEAD points to `main`, which has no
  // commit yet. Callers that use HEAD~1 or push need the default.
  void init(const fs::path& dir, bool with_commit = true) {
    fs::create_directories(dir);
    git(dir, {"init", "-q"});
    identity(dir);
    if (with_commit) commit(dir, "README", "hello\n", "first");
  }
  // Only the named file is staged, but git commits the whole index, so whatever was staged before
  // goes along. Changes that are merely on disk stay out. The returned short hash has the form the
  // commands answer with.
  std::string commit(const fs::path& dir, const std::string& name, const std::string& content,
                     const std::string& message) {
    write_file(dir / name, content);
    git(dir, {"add", "--", name});
    git(dir, {"commit", "-q", "-m", message});
    return head(dir);
  }
  std::string head(const fs::path& dir) { return trim(git(dir, {"rev-parse", "--short", "HEAD"})); }
  // A bare remote beside the project and a clone of it at `dir`, one commit pushed upstream.
  fs::path clone(const fs::path& dir, const std::string& remote_name = "remote.git") {
    fs::path remote = p.h.env.dir.path / remote_name;
    // The remote is made only on the first call with a given name. A second clone then shares it,
    // which is how the tests get two copies that push and pull each other's commits.
    if (!fs::exists(remote)) {
      fs::create_directories(remote);
      git(remote, {"init", "-q", "--bare"});
      // A bare repository has no working folder to commit in, so the first commit is made in a
      // seed repository and pushed. Clones therefore start with a `main` that already has an
      // upstream.
      fs::path seed = p.h.env.dir.path / ("seed-" + remote_name);
      init(seed);
      git(seed, {"remote", "add", "origin", remote.string()});
      git(seed, {"push", "-q", "-u", "origin", "main"});
    }
    // git creates the clone's own folder or fills an existing empty one, but refuses one with
    // content. So the clone has to come before any file is written at `dir`.
    fs::create_directories(dir.parent_path());
    git(dir.parent_path(), {"clone", "-q", remote.string(), dir.filename().string()});
    // A clone does not copy the local configuration of its source, so the identity is set again.
    identity(dir);
    return remote;
  }

  // The fixture's project is filled in only when the caller gave none, so a test can name an
  // unknown project by passing `projectId` itself.
  Result<ojson> call(const std::string& cmd, json args = json::object()) {
    if (!args.contains("projectId")) args["projectId"] = p.id;
    return p.h.call(cmd, args);
  }
  // A failure is recorded and a null value returned, so the caller's next comparison fails too
  // instead of reading a missing result.
  ojson ok(const std::string& cmd, json args = json::object()) {
    auto r = call(cmd, std::move(args));
    EXPECT_TRUE(r.ok()) << cmd << ": " << r.error();
    return r.ok() ? *r : ojson();
  }
  // An unexpected success comes back as "OK " and the answer. It cannot equal the error a test
  // waits for, and the failure message shows what the command returned.
  std::string err(const std::string& cmd, json args = json::object()) {
    auto r = call(cmd, std::move(args));
    return r.ok() ? "OK " + r->dump() : r.error();
  }

  ProjectHarness p;
};

// Keeps the order of the list, so callers can check the ranking as well as the content.
std::vector<std::string> repo_paths(const ojson& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r["path"].get<std::string>());
  return out;
}

// Replaces PATH for the length of a scope. The variable belongs to the whole process, so without
// the destructor every later git call in the tests would fail to start.
struct PathGuard {
  explicit PathGuard(const char* value) : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value, 1);
  }
  ~PathGuard() { ::setenv("PATH", old.c_str(), 1); }
  std::string old;
};

}  // namespace

// ---- Repositories and status

TEST_F(Git, DiscoveryListsNestedRepositoriesDeepestFirstAndSkipsHiddenAndDependencyFolders) {
  // Eight repositories are made: the root, the six below and a worktree. Five are expected. The
  // ones under `node_modules` and `.cache` are left out, and so is the one at depth five,
  // `a/b/c/d/e`, while `a/b/c/d` at depth four is kept.
  init(p.root);
  for (const char* sub : {"packages/lib", "Build/y", "node_modules/x", ".cache/z", "a/b/c/d", "a/b/c/d/e"})
    init(p.root / sub);
  // In a worktree `.git` is a regular file that points to the main repository. A search that
  // accepted only `.git` folders would miss it.
  git(p.root, {"worktree", "add", "-q", "wt", "-b", "side"});  // a ".git" file
  ASSERT_TRUE(fs::is_regular_file(p.root / "wt" / ".git"));

  ojson list = ok("git_repos");
  auto paths = repo_paths(list);
  // The lines below index up to 4, so a wrong count has to stop the test here.
  ASSERT_EQ(paths.size(), 5u) << list.dump();
  EXPECT_EQ(paths[0], "a/b/c/d");
  // Equal depths keep the walk's order: that of the project folder's listing.
  std::vector<std::string> depth_two;
  // The standard leaves the order of a directory listing open, so the expected order is read from
  // the same folder instead of being written down.
  for (const auto& e : fs::directory_iterator(p.root)) {
    auto n = e.path().filename().string();
    if (n == "packages") depth_two.push_back("packages/lib");
    if (n == "Build") depth_two.push_back("Build/y");
  }
  EXPECT_EQ((std::vector<std::string>{paths[1], paths[2]}), depth_two);
  EXPECT_EQ(paths[3], "wt");
  EXPECT_EQ(paths[4], "");
  // The root repository has an empty path and takes the project folder's name; the others are
  // named by their path from the root.
  EXPECT_EQ(list[4]["name"], "shop");
  EXPECT_EQ(list[4]["branch"], "main");
  EXPECT_EQ(list[3]["branch"], "side");
  EXPECT_EQ(list[0]["name"], "a/b/c/d");
  // Without an upstream both counts are null and not 0, which would read as "up to date".
  EXPECT_TRUE(list[4]["ahead"].is_null());
  EXPECT_TRUE(list[4]["behind"].is_null());

  // The cached list has to match the last answer text for text. For an unknown project the cache
  // gives an empty list, whereas the live command gives an error.
  EXPECT_EQ(ok("git_repos_cached").dump(), list.dump());
  EXPECT_EQ(p.h.text("git_repos_cached", {{"projectId", "0000000000000000"}}), "[]");
  EXPECT_EQ(err("git_repos", {{"projectId", "0000000000000000"}}), "unknown project: 0000000000000000");
}

// Both copies start from the same commit. `b` pushes one commit and `a` makes two of its own, so
// after the fetch `a` is ahead by 2 and behind by 1.
TEST_F(Git, AheadAndBehindAgainstTheUpstream) {
  fs::path a = p.root, b = p.h.env.dir.path / "other";
  clone(a);
  clone(b);
  commit(b, "b.txt", "b\n", "from b");
  git(b, {"push", "-q"});
  commit(a, "a1.txt", "1\n", "a one");
  commit(a, "a2.txt", "2\n", "a two");
  // Moves `a`'s tracking branch to the commit pushed by `b` without touching `a`'s own branch or
  // files, hence the empty list of changes.
  git(a, {"fetch", "-q"});
  ojson list = ok("git_repos");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["ahead"], 2);
  EXPECT_EQ(list[0]["behind"], 1);
  EXPECT_EQ(list[0]["changes"].dump(), "[]");
}

// The origin of `bad` points to a folder that does not exist, so its fetch fails. The repository
// must still be listed, and the failure must not take `good` down with it.
TEST_F(Git, FetchListsEveryRepositoryWhenOneRemoteIsUnreachable) {
  clone(p.root / "good");
  init(p.root / "bad");
  git(p.root / "bad", {"remote", "add", "origin", (p.h.env.dir.path / "nowhere.git").string()});
  ojson list = ok("git_fetch");
  auto paths = repo_paths(list);
  // Both repositories have the same depth, where the order follows the folder listing, so the
  // paths are sorted before the comparison.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"bad", "good"}));
  EXPECT_EQ(ok("git_repos_cached").dump(), list.dump());
}

TEST_F(Git, WithoutGitTheListIsEmptyAndOtherCommandsSayGitIsMissing) {
  init(p.root);
  {
    // Confined to this block: the lines after it need a git that can be found again.
    PathGuard guard("");
    EXPECT_EQ(ok("git_repos").dump(), "[]");
    EXPECT_TRUE(starts_with(err("git_log", {{"repo", ""}}), "git introuvable : No such file or directory"))
        << err("git_log", {{"repo", ""}});
  }
  // Here git exists but its working folder does not. The start fails with the same system error,
  // so the message is the one for a missing git. The incoming list turns the same failure into an
  // empty answer.
  EXPECT_TRUE(starts_with(err("git_log", {{"repo", "missing"}}), "git introuvable : "));
  EXPECT_EQ(ok("git_incoming", {{"repo", "missing"}}).dump(), R"({"commits":[],"files":[]})");
}

TEST_F(Git, ProjectFolderThatNoLongerExistsListsNothing) {
  // The project stays known and only its folder is gone, so both commands answer an empty list and
  // not "unknown project".
  fs::remove_all(p.root);
  EXPECT_EQ(ok("git_repos").dump(), "[]");
  EXPECT_EQ(ok("git_fetch").dump(), "[]");
}

TEST_F(Git, StatusNamesFilesAsOnDisk) {
  init(p.root);
  commit(p.root, "old.txt", "old\n", "old");
  // A staged rename is one change, listed with status "R" under the new name; the old name must
  // not appear.
  git(p.root, {"mv", "old.txt", "new.txt"});
  write_file(p.root / "u.txt", "u");
  write_file(p.root / "café.txt", "c");
  write_file(p.root / "tab\there.txt", "t");
  write_file(p.root / "a -> b.txt", "a");
  write_file(p.root / "say \"hi\".txt", "q");
  ojson list = ok("git_repos");
  ASSERT_EQ(list.size(), 1u);
  // A set, since the order of changes is not under test. Comparing dumps of ordered objects also
  // fixes the key order, `status` then `path`, and shows that there is no other key.
  std::set<std::string> changes;
  for (const auto& c : list[0]["changes"]) changes.insert(c.dump());
  std::set<std::string> expected;
  auto change = [](const std::string& status, const std::string& path) {
    ojson c = ojson::object();
    c["status"] = status;
    c["path"] = path;
    return c.dump();
  };
  expected.insert(change("R", "new.txt"));
  for (const char* n : {"u.txt", "café.txt", "tab\there.txt", "a -> b.txt", "say \"hi\".txt"})
    expected.insert(change("??", n));
  EXPECT_EQ(changes, expected);

  // A failed run that wrote nothing on its standard error fails with the empty text.
  auto silent = run_git(p.root, {"diff", "--cached", "--quiet"});
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), "");
}

TEST(GitParsing, PorcelainLines) {
  // A line is two status characters, a space and the path. For a rename the name after the arrow
  // counts, and an arrow inside quotes does not split. Quoted names are unescaped: `\303\251` are
  // the two UTF-8 bytes of "é". A missing closing quote is tolerated, but an empty path, quoted or
  // not, gives no entry.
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

// ---- Commit

TEST_F(Git, CommitTakesTheListedPathsAsTheyAre) {
  // The project is unknown as well, yet the answer is about the empty list: that check comes
  // before the project is looked up.
  EXPECT_EQ(err("git_commit", {{"projectId", "nope"}, {"repo", ""}, {"message", "m"}, {"paths", json::array()}}),
            "nothing to commit");
  init(p.root);
  write_file(p.root / "café.txt", "c");
  // A name that starts with a dash would be read as an option if it reached git's command line
  // without a separator.
  write_file(p.root / "-x", "x");
  write_file(p.root / "other.txt", "left alone");
  std::string hash = ok("git_commit", {{"repo", ""}, {"message", "two odd names"}, {"paths", {"café.txt", "-x"}}});
  EXPECT_EQ(hash, head(p.root));
  // The file that was not listed must stay untracked, which shows that the commit did not add
  // everything in the folder.
  EXPECT_EQ(git(p.root, {"status", "--porcelain"}), "?? other.txt\n");
  EXPECT_EQ(git(p.root, {"log", "-1", "--format=%s"}), "two odd names\n");

  // A staged rename: committing its destination takes the deletion of its source along.
  commit(p.root, "old.txt", "old\n", "old");
  git(p.root, {"mv", "old.txt", "new.txt"});
  ok("git_commit", {{"repo", ""}, {"message", "rename"}, {"paths", {"new.txt"}}});
  // Untracked files are left out because `other.txt` is still there. An empty answer means that no
  // half of the rename remains staged.
  EXPECT_EQ(git(p.root, {"status", "--porcelain", "--untracked-files=no"}), "");
  std::string tree = git(p.root, {"ls-tree", "--name-only", "HEAD"});
  EXPECT_EQ(tree.find("old.txt"), std::string::npos) << tree;
  EXPECT_NE(tree.find("new.txt"), std::string::npos) << tree;

  // Names are names, not patterns; a change staged apart stays staged and out of the commit.
  write_file(p.root / "[ab].txt", "literal");
  write_file(p.root / "a.txt", "a");
  write_file(p.root / "staged.txt", "s");
  git(p.root, {"add", "staged.txt"});
  ok("git_commit", {{"repo", ""}, {"message", "brackets"}, {"paths", {"[ab].txt"}}});
  EXPECT_EQ(git(p.root, {"show", "--name-only", "--format=", "HEAD"}), "[ab].txt\n");
  EXPECT_EQ(git(p.root, {"status", "--porcelain"}), "A  staged.txt\n?? a.txt\n?? other.txt\n");
  // Takes the file out of the index again, so the later commits and checks start without a staged
  // change. The file itself stays on disk.
  git(p.root, {"rm", "-q", "--cached", "staged.txt"});

  // More names than a command line holds (over 2 MB of them), in one commit.
  std::vector<std::string> many;
  // Each name is about 445 bytes: two folders of 200, two slashes, 40 letters and the number.
  // Times 5000, that is some 2.2 MB.
  fs::path deep = std::string(200, 'd') + "/" + std::string(200, 'e');
  fs::create_directories(p.root / deep);
  for (int i = 0; i < 5000; ++i) {
    std::string name = (deep / (std::string(40, 'f') + std::to_string(i))).string();
    write_file(p.root / name, "x");
    many.push_back(name);
  }
  std::string big = ok("git_commit", {{"repo", ""}, {"message", "many"}, {"paths", many}});
  EXPECT_EQ(big, head(p.root));
  // A count of 1 shows that the names went into one commit and were not split into several
  // batches.
  EXPECT_EQ(trim(git(p.root, {"rev-list", "--count", "HEAD", "--", deep.string()})), "1");
  // Compares sizes instead of 5000 names: git prints each path followed by a newline, so the
  // output must be the sum of the lengths plus one per name.
  EXPECT_EQ(
      git(p.root, {"ls-tree", "-r", "--name-only", "HEAD", "--", deep.string()}).size(),
      std::accumulate(many.begin(), many.end(), std::size_t{0}, [](auto n, auto& m) { return n + m.size() + 1; }));

  write_file(p.root / "m.txt", "m");
  // The two refusals are git's own words, passed on as the error.
  EXPECT_EQ(err("git_commit", {{"repo", ""}, {"message", ""}, {"paths", {"m.txt"}}}),
            "Aborting commit due to empty commit message.");
  EXPECT_TRUE(starts_with(err("git_commit", {{"repo", ""}, {"message", "m"}, {"paths", {"ghost.txt"}}}),
                          "fatal: pathspec 'ghost.txt' did not match any files"));
}

// Covers an absolute path, a direct step upwards, a path that climbs out only after entering a
// folder, and a name with a zero byte. The message repeats the text as it was given.
TEST_F(Git, RepoOutsideTheProjectIsRefused) {
  init(p.root);
  std::string before = head(p.root);
  // The length 3 is needed for the last one: built from the literal alone, the string would stop
  // at the zero byte and be just "a".
  for (const std::string& repo : std::vector<std::string>{"/etc", "../x", "a/../../x", std::string("a\0b", 3)}) {
    EXPECT_EQ(err("git_commit", {{"repo", repo}, {"message", "m"}, {"paths", {"README"}}}), "repo refused: " + repo);
    EXPECT_EQ(err("git_push", {{"repo", repo}}), "repo refused: " + repo);
  }
  // The refused commit must have left the project's own repository where it was.
  EXPECT_EQ(head(p.root), before);
}

// ---- Log

TEST_F(Git, LogLimitsAndSubjects) {
  init(p.root);
  // With the first commit made by `init` there are 45. The default limit shows 40, a limit of 100
  // shows all 45, and a limit of 0 means none, not the default.
  for (int i = 0; i < 44; ++i) git(p.root, {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
  EXPECT_EQ(ok("git_log", {{"repo", ""}}).size(), 40u);
  EXPECT_EQ(ok("git_log", {{"repo", ""}, {"limit", 3}}).size(), 3u);
  EXPECT_EQ(ok("git_log", {{"repo", ""}, {"limit", 0}}).dump(), "[]");
  EXPECT_EQ(ok("git_log", {{"repo", ""}, {"limit", 100}}).size(), 45u);

  // Byte 0x1f separates the fields of a log line. A subject that contains it is cut there, and the
  // rest is dropped without shifting the other fields.
  git(p.root, {"commit", "-q", "--allow-empty", "-m", "left\x1fright"});
  ojson last = ok("git_log", {{"repo", ""}, {"limit", 1}})[0];
  EXPECT_EQ(last["subject"], "left");
  EXPECT_EQ(last["author"], "Test");
  EXPECT_EQ(last["hash"], head(p.root));
  EXPECT_EQ(last["date"].get<std::string>().size(), 10u);

  // A branch without commits is an error for the log but an empty answer for the incoming list.
  init(p.root / "empty", false);
  EXPECT_EQ(err("git_log", {{"repo", "empty"}}), "fatal: your current branch 'main' does not have any commits yet");
  EXPECT_EQ(ok("git_incoming", {{"repo", "empty"}}).dump(), R"({"commits":[],"files":[]})");
}

TEST(GitParsing, LogLines) {
  EXPECT_FALSE(parse_log_line(""));
  // Two fields are too few; three are enough and leave the subject empty. The literals are split
  // after `\x1f` because a hexadecimal escape takes every hex digit that follows, here the 2 of
  // the year.
  EXPECT_FALSE(
      parse_log_line("abc\x1f"
                     "2024-01-01"));
  auto c = parse_log_line(
      "abc\x1f"
      "2024-01-01\x1f"
      "Ann");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->subject, "");
  // Two lines, the first ended by a carriage return and newline, the second by nothing, must give
  // two commits.
  EXPECT_EQ(parse_log("a\x1f"
                      "d\x1f"
                      "n\x1f"
                      "s\r\nb\x1f"
                      "d\x1f"
                      "n\x1f"
                      "t")
                .size(),
            2u);
}

// ---- Show

namespace {

// Commits a new file whose content is `filler` repeated `pad` times then `tail`, with `pad` tuned
// so that `measure(patch)` equals `target`.
std::string tune_commit(Git& g, const std::string& name, const std::string& tail, std::size_t target,
                        const std::function<std::size_t(const std::string&)>& measure) {
  // Starting at the target overshoots by the length of the patch's headers, and the next round
  // takes the excess off. If 24001 fillers gave 24151 bytes, the next pad would be 24001 + 24001 -
  // 24151 = 23851. Adding before subtracting keeps the unsigned value from wrapping.
  std::size_t pad = target;
  for (int round = 0; round < 6; ++round) {
    std::string h = g.commit(g.p.root, name, std::string(pad, 'x') + tail, "big " + name);
    std::string patch = g.git(g.p.root, {"show", "--format=", "--unified=3", h});
    std::size_t got = measure(patch);
    if (got == target) return h;
    // Removes the attempt so that the next round again adds a new file on the same parent. This
    // needs a commit below it, which `init` made.
    g.git(g.p.root, {"reset", "-q", "--hard", "HEAD~1"});
    pad = pad + target - got;
  }
  ADD_FAILURE() << "could not tune the patch of " << name;
  return "";
}

}  // namespace

TEST_F(Git, ShowBoundsThePatch) {
  init(p.root);
  auto size = [](const std::string& patch) { return patch.size(); };
  // One byte over the limit of 24000, the smallest patch that is cut: the note must count exactly
  // one character.
  std::string h = tune_commit(*this, "a.txt", "\n", 24001, size);
  std::string header = git(p.root, {"show", "--stat", "--format=%s%n%n%an · %ad%n", "--date=short", h});
  std::string patch = git(p.root, {"show", "--format=", "--unified=3", h});
  std::string got = ok("git_show", {{"repo", ""}, {"hash", h}});
  EXPECT_EQ(got, header + "\n" + patch.substr(0, 24000) + "\n\n[…diff tronqué, 1 caractères de plus]");
  EXPECT_TRUE(starts_with(got, "big a.txt\n\nTest · "));

  // Exactly at the limit: the patch is shown whole, without a note.
  h = tune_commit(*this, "b.txt", "\n", 24000, size);
  patch = git(p.root, {"show", "--format=", "--unified=3", h});
  got = ok("git_show", {{"repo", ""}, {"hash", h}});
  EXPECT_TRUE(ends_with(got, "\n" + patch)) << got.substr(got.size() - 100);
  EXPECT_EQ(got.find("tronqué"), std::string::npos);

  // "€" takes bytes 23,998 to 24,000: the cut falls before it and counts it once.
  h = tune_commit(*this, "c.txt", "€yyy\n", 23998, [](const std::string& patch) { return patch.find("€"); });
  patch = git(p.root, {"show", "--format=", "--unified=3", h});
  got = ok("git_show", {{"repo", ""}, {"hash", h}});
  std::size_t rest = char_count(std::string_view(patch).substr(23998));
  EXPECT_TRUE(ends_with(
      got, "\n" + patch.substr(0, 23998) + "\n\n[…diff tronqué, " + std::to_string(rest) + " caractères de plus]"));
  // Five characters are left from the cut on: "€", three "y" and the newline. They take 3 + 4
  // bytes, and whatever followed them would count one character per byte.
  EXPECT_EQ(rest, 5u + (patch.size() - 23998 - 3 - 4));

  git(p.root, {"commit", "-q", "--allow-empty", "-m", "nothing"});
  got = ok("git_show", {{"repo", ""}, {"hash", head(p.root)}});
  header = git(p.root, {"show", "--stat", "--format=%s%n%n%an · %ad%n", "--date=short", "HEAD"});
  // An empty commit has no patch, so only the header and its separating newline remain.
  EXPECT_EQ(got, header + "\n");

  // Read as an option, this "hash" would make git write its output to that path. The command must
  // fail, and the file must not exist afterwards.
  fs::path trap = p.h.env.dir.path / "x";
  std::string e = err("git_show", {{"repo", ""}, {"hash", "--output=" + trap.string()}});
  EXPECT_TRUE(starts_with(e, "fatal: ")) << e;
  EXPECT_FALSE(fs::exists(trap));
  EXPECT_TRUE(starts_with(err("git_show", {{"repo", ""}, {"hash", "nosuchrev"}}), "fatal: "));
}

// ---- Push and pull

TEST_F(Git, PushAndPullAgainstABareRemote) {
  fs::path a = p.root, b = p.h.env.dir.path / "other";
  fs::path remote = clone(a);
  clone(b);
  // Every reference of the remote with its hash; the same text before and after shows that nothing
  // arrived.
  auto refs = [&] { return git(remote, {"show-ref"}); };

  // Without upstream: git's refusal, nothing sent.
  git(a, {"switch", "-q", "-c", "feature"});
  commit(a, "f.txt", "f\n", "feature");
  std::string before = refs();
  EXPECT_TRUE(starts_with(err("git_push", {{"repo", ""}}), "fatal: The current branch feature has no upstream branch"));
  EXPECT_EQ(refs(), before);
  // Nor does anything count as outgoing or incoming there: empty answers, not errors.
  EXPECT_EQ(ok("git_pending", {{"repo", ""}}).dump(),
            R"({"commits":[],"files":[],"tally":{"commits":0,"files":0,"insertions":0,"deletions":0}})");
  EXPECT_EQ(ok("git_pending_touches", {{"repo", ""}}).dump(), "{}");
  EXPECT_EQ(ok("git_incoming", {{"repo", ""}}).dump(), R"({"commits":[],"files":[]})");
  git(a, {"switch", "-q", "main"});

  // A push, after which nothing is outgoing.
  commit(a, "a.txt", "a\n", "from a");
  ok("git_push", {{"repo", ""}});
  EXPECT_EQ(trim(git(remote, {"rev-parse", "--short", "main"})), head(a));
  EXPECT_EQ(ok("git_pending", {{"repo", ""}}).dump(),
            R"({"commits":[],"files":[],"tally":{"commits":0,"files":0,"insertions":0,"deletions":0}})");

  // Fast-forward pull, then a diverged branch that pull refuses.
  git(b, {"pull", "-q", "--ff-only"});
  commit(b, "b.txt", "b\n", "from b");
  git(b, {"push", "-q"});
  ok("git_pull", {{"repo", ""}});
  EXPECT_EQ(head(a), head(b));
  // Each side now has a commit the other lacks, so the histories have diverged and a fast-forward
  // is impossible.
  commit(b, "b2.txt", "b\n", "b again");
  git(b, {"push", "-q"});
  commit(a, "a2.txt", "a\n", "a again");
  std::string mine = head(a);
  std::string e = err("git_pull", {{"repo", ""}});
  EXPECT_TRUE(e.find("Not possible to fast-forward") != std::string::npos) << e;
  // The error is passed on without white space around it, and the refused pull leaves the branch
  // and the files of `a` as they were.
  EXPECT_EQ(e, trim(e));
  EXPECT_EQ(head(a), mine);
  EXPECT_EQ(git(a, {"status", "--porcelain"}), "");
}

// ---- Incoming and outgoing

TEST(GitParsing, NumstatLines) {
  // The columns are added, deleted and path. Two dashes mark a binary file. A leading plus is
  // accepted, but a count with other characters or one past 64 bits becomes 0:
  // 18446744073709551616 is one too many, while 18446744073709551615 is kept. The path is
  // unquoted, trimmed and ends at the next tab; without a path there is no entry.
  struct Case {
    std::string line;
    std::optional<std::tuple<std::string, std::uint64_t, std::uint64_t, bool>> want;
  } cases[] = {
      {"-\t-\tlogo.png", std::tuple{"logo.png", 0, 0, true}},
      {"+12\t3\ta.txt", std::tuple{"a.txt", 12, 3, false}},
      {"12x\t 12\tb.txt", std::tuple{"b.txt", 0, 0, false}},
      {"18446744073709551616\t18446744073709551615\tc.txt", std::tuple{"c.txt", 0, 18446744073709551615ull, false}},
      {"++1\t+\td.txt\textra", std::tuple{"d.txt", 0, 0, false}},
      {"1\t2\t\"caf\\303\\251.txt\"", std::tuple{"café.txt", 1, 2, false}},
      {"1\t2\t  spaced name  ", std::tuple{"spaced name", 1, 2, false}},
      {"1\t2", std::nullopt},
      {"1\t2\t  ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_numstat_line(c.line);
    if (!c.want) {
      EXPECT_FALSE(got) << c.line;
      continue;
    }
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->path, std::get<0>(*c.want)) << c.line;
    EXPECT_EQ(got->added, std::get<1>(*c.want)) << c.line;
    EXPECT_EQ(got->deleted, std::get<2>(*c.want)) << c.line;
    EXPECT_EQ(got->binary, std::get<3>(*c.want)) << c.line;
  }
  // The carriage return must not end up in the file name.
  auto crlf = parse_numstat("+12\t3\ta.txt\r\n");
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(crlf[0].path, "a.txt");
  EXPECT_EQ(crlf[0].added, 12u);

  // The biggest change comes first, added and deleted lines together: nine has 4 + 5 = 9, first
  // and second have 5 each, and the binary file without counts is last.
  auto files = parse_numstat("2\t3\tfirst\n-\t-\tbin\n4\t5\tnine\n5\t0\tsecond\n");
  sort_files(files);
  std::vector<std::string> order;
  for (const auto& f : files) order.push_back(f.path);
  EXPECT_EQ(order, (std::vector<std::string>{"nine", "first", "second", "bin"}));
}

TEST_F(Git, OutgoingFilesTouchesAndTally) {
  clone(p.root);
  EXPECT_EQ(ok("git_pending", {{"repo", ""}}).dump(),
            R"({"commits":[],"files":[],"tally":{"commits":0,"files":0,"insertions":0,"deletions":0}})");
  // Pushed so that `b.txt` exists upstream; the commits below change it and then bring it back to
  // this content.
  commit(p.root, "b.txt", "b\n", "b base");
  git(p.root, {"push", "-q"});

  write_file(p.root / "a.txt", "1\n");
  write_file(p.root / "b.txt", "changed\n");
  write_file(p.root / "café.txt", "c\nc\n");
  // The explicit length keeps the zero bytes in the file, and those make git treat it as binary.
  write_file(p.root / "logo.png", std::string("\x89PNG\0\0\0", 7));
  git(p.root, {"add", "-A"});
  git(p.root, {"commit", "-q", "-m", "one"});
  std::string h1 = head(p.root);
  write_file(p.root / "a.txt", "1\n2\n");
  write_file(p.root / "b.txt", "b\n");
  // Stages `a.txt` alone, although `b.txt` has changed on disk too. That change waits for the next
  // commit, so the second and third commits touch one file each.
  std::string h2 = commit(p.root, "a.txt", "1\n2\n", "two");
  git(p.root, {"commit", "-q", "-am", "b back"});
  std::string h3 = head(p.root);

  ojson out = ok("git_pending", {{"repo", ""}});
  ASSERT_EQ(out["commits"].size(), 3u);
  EXPECT_EQ(out["commits"][0]["hash"], h3);
  EXPECT_EQ(out["commits"][2]["subject"], "one");
  std::vector<std::string> files;
  for (const auto& f : out["files"]) files.push_back(f["path"].get<std::string>());
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "café.txt", "logo.png"}));  // b.txt came back
  // The files of each commit come apart; the list counts none of them.
  EXPECT_EQ(out["files"][0]["commits"], 0);
  EXPECT_EQ(out["files"][0]["added"], 2);
  EXPECT_EQ(out["files"][2]["binary"], true);
  // The total follows the net difference: 2 lines of `a.txt` and 2 of `café.txt` make 4
  // insertions. The binary file counts as a file but adds no lines.
  EXPECT_EQ(out["tally"].dump(), R"({"commits":3,"files":3,"insertions":4,"deletions":0})");
  EXPECT_FALSE(out.contains("touches"));
  ojson touches = ok("git_pending_touches", {{"repo", ""}});
  EXPECT_EQ(touches.size(), 3u);
  // Unlike the net list, the files per commit include `b.txt`, both where it was changed and where
  // it was restored.
  EXPECT_EQ(touches[h1].dump(), R"(["a.txt","b.txt","café.txt","logo.png"])");
  EXPECT_EQ(touches[h2].dump(), R"(["a.txt"])");
  EXPECT_EQ(touches[h3].dump(), R"(["b.txt"])");
}

TEST_F(Git, IncomingShowsWhatAPullWouldBring) {
  fs::path b = p.h.env.dir.path / "other";
  clone(p.root);
  clone(b);
  EXPECT_EQ(ok("git_incoming", {{"repo", ""}}).dump(), R"({"commits":[],"files":[]})");
  commit(b, "x.txt", "1\n2\n3\n", "three lines");
  commit(b, "y.txt", "1\n", "one line");
  git(b, {"push", "-q"});
  // Brings the two commits into the tracking branch while the project's own branch stays behind,
  // which is the state a pull would resolve.
  git(p.root, {"fetch", "-q"});
  ojson in = ok("git_incoming", {{"repo", ""}});
  ASSERT_EQ(in["commits"].size(), 2u);
  EXPECT_EQ(in["commits"][0]["subject"], "one line");
  EXPECT_EQ(in["files"].dump(), R"([{"path":"x.txt","added":3,"deleted":0,"binary":false,"commits":0},)"
                                R"({"path":"y.txt","added":1,"deleted":0,"binary":false,"commits":0}])");
}

// ---- Analysis of outgoing commits

namespace {

// Takes the place of the agent client: it keeps each request and gives a prepared reply at once.
// The lock covers the recording and the count, should a command run the query on another thread.
struct RecordingQuery : OneShotQuery {
  Result<std::string> run(const AppHandle&, const OneShotRequest& r) override {
    std::lock_guard lock(m);
    seen.push_back(r);
    // An error that is set wins over the answer, so a test goes back to answers by resetting it.
    if (error) return Err(*error);
    return answer;
  }
  std::size_t asked() {
    std::lock_guard lock(m);
    return seen.size();
  }
  std::mutex m;
  std::vector<OneShotRequest> seen;
  std::string answer;
  std::optional<std::string> error;
};

}  // namespace

TEST_F(Git, AnalysisAsksTheAgentOnceAndChecksItsChantiers) {
  fs::path lib = p.root / "packages" / "lib";
  clone(lib);
  json args = {{"repo", "packages/lib"}};
  // Without outgoing commits the result is empty and has no error, even though no query of the
  // test is in place yet.
  EXPECT_EQ(ok("git_pending_analysis", args).dump(), R"({"headline":"","chantiers":[],"error":""})");
  commit(lib, "a.txt", "a\n", "first change");
  commit(lib, "b.txt", "b\n", "second change");
  std::string h1 = commit(lib, "c.txt", "c\n", "third change");  // newest: first in git's order
  std::string h2 = trim(git(lib, {"rev-parse", "--short", "HEAD~1"}));
  std::string h3 = trim(git(lib, {"rev-parse", "--short", "HEAD~2"}));

  p.h.app->manage<OneShotQuery>(nullptr);  // no agent client
  EXPECT_EQ(ok("git_pending_analysis", args)["error"], kNoOneShotQuery);

  auto q = std::make_shared<RecordingQuery>();
  p.h.app->manage<OneShotQuery>(q);
  q->error = "agent missing";
  EXPECT_EQ(ok("git_pending_analysis", args).dump(), R"({"headline":"","chantiers":[],"error":"agent missing"})");
  q->error.reset();
  // The error gives only the length of the reply: 7 characters here. The next reply is valid JSON
  // to lenient readers, but it names `headline` twice and is refused as well.
  q->answer = "no idea";
  EXPECT_EQ(ok("git_pending_analysis", args)["error"], "unreadable answer (7 characters)");
  q->answer = R"({"headline":"a","headline":"b"})";
  EXPECT_EQ(ok("git_pending_analysis", args)["error"], "unreadable answer (31 characters)");
  // Three requests: the call made while there was no client never reached this query, and each of
  // the three failures was followed by a new request.
  ASSERT_EQ(q->asked(), 3u);  // failures are not cached

  const OneShotRequest& r = q->seen[0];
  // The agent works in the nested repository, but its usage is charged to the project's folder.
  EXPECT_EQ(r.folder, lib.string());
  EXPECT_EQ(r.usage_folder, p.root.string());
  EXPECT_EQ(r.label, "commits");
  EXPECT_EQ(r.model, "sonnet");
  EXPECT_EQ(r.timeout, std::chrono::seconds(180));
  std::string instruction = read_file(fs::path(PM_TEST_FIXTURES) / "git" / "analysis-instruction.txt");
  // Fixes the length of the stored text, so a change such as an added final newline shows up here
  // and not as a long mismatch of prompts.
  ASSERT_EQ(instruction.size(), 750u);
  EXPECT_EQ(r.prompt, instruction + "\n\nCommits :\n- " + h1 + " third change\n- " + h2 + " second change\n- " + h3 +
                          " first change\n\nFichiers touchés :\n" + git(lib, {"diff", "--stat", "@{upstream}..HEAD"}));

  // The object is wrapped in prose and a code fence, which must be skipped. Labels and texts are
  // trimmed, the repeated `h1` is kept once and the unknown hash is dropped. The group with a
  // blank label disappears, so its `h2` joins the unmentioned `h3` under "Autres".
  q->answer =
      "Voici :\n```json\n{\"headline\": \" Trois fichiers \", \"chantiers\": [{\"label\": \" Docs \", "
      "\"detail\": \" mise à jour \", \"hashes\": [\"" +
      h1 + "\", \"" + h1 + "\", \"deadbee\"]}, {\"label\": \"  \", \"hashes\": [\"" + h2 + "\"]}]}\n```\nVoilà.";
  ojson a = ok("git_pending_analysis", args);
  EXPECT_EQ(a.dump(),
            R"({"headline":"Trois fichiers","chantiers":[{"label":"Docs","detail":"mise à jour","hashes":[")" + h1 +
                R"("]},{"label":"Autres","detail":"","hashes":[")" + h2 + R"(",")" + h3 + R"("]}],"error":""})");
  EXPECT_EQ(q->asked(), 4u);
  EXPECT_EQ(ok("git_pending_analysis", args).dump(), a.dump());  // from the cache
  EXPECT_EQ(q->asked(), 4u);

  // Another commit changes what is outgoing, so the cached analysis no longer applies and the
  // agent is asked a fifth time.
  std::string h0 = commit(lib, "d.txt", "d\n", "fourth change");
  // Without any group in the reply, all commits go into a single "Contenu", newest first, and not
  // into "Autres".
  q->answer = "{}";
  EXPECT_EQ(ok("git_pending_analysis", args).dump(),
            R"({"headline":"","chantiers":[{"label":"Contenu","detail":"","hashes":[")" + h0 + R"(",")" + h1 +
                R"(",")" + h2 + R"(",")" + h3 + R"("]}],"error":""})");
  EXPECT_EQ(q->asked(), 5u);
}

TEST_F(Git, AnalysisUsageThroughTheRealQueryLandsInTheProjectRoot) {
  fs::path lib = p.root / "packages" / "lib";
  clone(lib);
  std::string h1 = commit(lib, "a.txt", "a\n", "first change");
  std::string h2 = commit(lib, "b.txt", "b\n", "second change");

  // The agent client's own query, with the scripted agent as its adapter: it answers one
  // chantier and writes a session log of two models under the repository's key.
  json counts = {{"input_tokens", 10}, {"output_tokens", 5}};
  // The reply names only `h1`, so `h2` has to turn up under "Autres" through the real query as
  // well.
  json scenario = {{"usage", json::array({{{"model", "claude-sonnet-4-5"}, {"usage", counts}},
                                          {{"model", "claude-haiku-4-5"}, {"usage", counts}}})},
                   {"reply", R"({"headline":"Deux","chantiers":[{"label":"Tout","hashes":[")" + h1 + R"("]}]})"}};
  write_file(p.h.env.dir.path / "scenario.json", scenario.dump());
  EnvOverride scenario_env("PM_AGENT_SCENARIO", (p.h.env.dir.path / "scenario.json").c_str());
  EnvOverride log_env("PM_AGENT_LOG", (p.h.env.dir.path / "agent.log").c_str());
  write_file(p.h.env.dir.path / "bin" / "claude", "#!/bin/sh\n");
  EnvOverride cli_env("CLAUDE_CODE_EXECUTABLE", (p.h.env.dir.path / "bin" / "claude").c_str());
  AgentFixture::install_agent(*p.h.app->resource_folder());
  auto state = p.h.app->state<acp::AcpState>();
  ASSERT_TRUE(state);
  // This is a copy: clearing the field has no effect until the settings are handed back.
  auto settings = state->settings();
  settings.dev_adapter_base.reset();
  state->set_settings(settings);

  ojson a = ok("git_pending_analysis", {{"repo", "packages/lib"}});
  EXPECT_EQ(a.dump(), R"({"headline":"Deux","chantiers":[{"label":"Tout","detail":"","hashes":[")" + h1 +
                          R"("]},{"label":"Autres","detail":"","hashes":[")" + h2 + R"("]}],"error":""})");

  std::string usage = read_file(p.root / ".pellow-marsk" / "usage.jsonl");
  std::vector<std::string> models;
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) {
    json e = json::parse(line);
    EXPECT_EQ(e["label"], "commits");
    models.push_back(e["model"]);
  }
  // One line per model, in the order of their names: the scenario lists them the other way round.
  EXPECT_EQ(models, (std::vector<std::string>{"claude-haiku-4-5", "claude-sonnet-4-5"}));
  // The usage must not land in the nested repository, where it would also show up as an untracked
  // change.
  EXPECT_FALSE(fs::exists(lib / ".pellow-marsk"));
  EXPECT_EQ(git(lib, {"status", "--porcelain"}), "");
  // The agent ran in the repository; its log there is gone.
  fs::path logs = p.h.env.home / ".claude" / "projects" / agent_project_key(lib);
  // The folder must exist, which shows that a log was written under this key; being empty then
  // means that the log was removed.
  EXPECT_TRUE(fs::exists(logs));
  EXPECT_TRUE(fs::is_empty(logs));
}

TEST_F(Git, AnalysisPromptCutsTheStatAtSixThousandCharacters) {
  clone(p.root);
  for (int i = 0; i < 150; ++i)
    write_file(p.root / ("fichier-au-nom-assez-long-é-" + std::to_string(i) + ".txt"), "x\n");
  git(p.root, {"add", "-A"});
  git(p.root, {"commit", "-q", "-m", "many"});
  auto q = std::make_shared<RecordingQuery>();
  q->answer = "{}";
  p.h.app->manage<OneShotQuery>(q);
  ok("git_pending_analysis", {{"repo", ""}});
  ASSERT_EQ(q->asked(), 1u);
  std::string stat = git(p.root, {"diff", "--stat", "@{upstream}..HEAD"});
  // The cut can be seen only when the full text is longer than 6000 characters, so the test stops
  // if the files did not make enough of it.
  ASSERT_GT(char_count(stat), 6000u);
  const std::string& prompt = q->seen[0].prompt;
  auto at = prompt.find("Fichiers touchés :\n");
  ASSERT_NE(at, std::string::npos);
  // The statistics close the prompt, so comparing everything after the heading also shows that no
  // note follows the cut.
  EXPECT_EQ(prompt.substr(at + std::string("Fichiers touchés :\n").size()), take_chars(stat, 6000));
}

TEST(GitAnalysis, ChantierChecks) {
  std::vector<std::string> out{"aaa", "bbb", "ccc"};
  // The first group to name a hash keeps it. X gets `bbb` once, while "AAA" differs in case and
  // matches nothing. Y loses `bbb` to X and keeps `ccc`. Z knows only a foreign hash and is
  // dropped, and the unclaimed `aaa` goes to "Autres".
  auto checked =
      check_chantiers(out, {{"X", "", {"bbb", "AAA", "bbb"}}, {"Y", "", {"bbb", "ccc"}}, {"Z", "", {"zzz"}}});
  ASSERT_EQ(checked.size(), 3u);
  EXPECT_EQ(checked[0].hashes, (std::vector<std::string>{"bbb"}));
  EXPECT_EQ(checked[1].hashes, (std::vector<std::string>{"ccc"}));
  EXPECT_EQ(checked[2].label, "Autres");
  EXPECT_EQ(checked[2].hashes, (std::vector<std::string>{"aaa"}));

  // Refused are texts without an object or with two, wrong types at any level, and repeated keys.
  for (const char* bad :
       {"", "no braces", "{} and {}", R"({"headline":null})", R"({"chantiers":[{"hashes":[1]}]})",
        R"({"chantiers":[{"label":"a","label":"b"}]})", R"({"chantiers":{}})", R"({"chantiers":["x"]})"})
    EXPECT_FALSE(read_draft(bad).ok()) << bad;
  // Text around the object and unknown keys are ignored, and a group without `hashes` gets an
  // empty list.
  auto d = read_draft(R"(text {"headline":"h","other":[1,{}],"chantiers":[{"label":"l"}]} text)");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->headline, "h");
  ASSERT_EQ(d->chantiers.size(), 1u);
  EXPECT_TRUE(d->chantiers[0].hashes.empty());
}

TEST(GitAnalysis, CacheIsEmptiedPastThirtyTwoEntries) {
  Analysis a;
  // The loop runs on the size and not on a count, because other tests may have left entries in the
  // shared cache. The next store finds 33, empties the cache and keeps only its own entry.
  for (int i = 0; analysis_cache_size() < 33; ++i) analysis_cache_store("bound-test|" + std::to_string(i), a);
  analysis_cache_store("bound-test|last", a);
  EXPECT_EQ(analysis_cache_size(), 1u);
  EXPECT_TRUE(analysis_cache_find("bound-test|last"));
}

TEST(GitJson, StringLists) {
  EXPECT_EQ(*read_json_string_list(json::parse(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
  // One element that is not a string refuses the whole list; nothing is skipped or converted.
  for (const char* bad : {"null", "1", "{}", R"(["a",1])", R"([["a"]])"})
    EXPECT_FALSE(read_json_string_list(json::parse(bad)).ok()) << bad;
}

// ---- The runner underneath

TEST(RunToEnd, DrainsBothPipesTogetherAndReportsStartFailures) {
  // 200 kB on each stream: read one after the other, the child would block on the full pipe.
  auto done = proc::run_to_end(
      proc::shell_command("head -c 200000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o; exit 3"));
  ASSERT_TRUE(done.ok()) << done.error();
  // A non-zero exit is still a result with its code and both outputs. Only a child that cannot
  // start, as below, gives an error.
  EXPECT_EQ(done->code, 3);
  EXPECT_EQ(done->out, std::string(200000, 'o'));
  EXPECT_EQ(done->err, std::string(200000, 'e'));

  proc::SpawnSpec spec = proc::shell_command("true");
  spec.cwd = "/nonexistent-folder-for-a-test";
  auto missing = proc::run_to_end(spec);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A missing folder and a missing program give the same system error, so the message blames git
  // in both cases.
  EXPECT_EQ(run_git("/nonexistent-folder-for-a-test", {"status"}).error(),
            "git introuvable : No such file or directory (os error 2)");
}
