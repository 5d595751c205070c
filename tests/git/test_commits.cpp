// Commits, the log and a commit's patch: the listed paths as they are, a repository outside the
// project, the log's limits and lines, and the bound on a shown patch.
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

// ---- Commit

TEST_F(Git, CommitTakesTheListedPathsAsTheyAre) {
  // The empty list of paths is refused before the project is looked up: the unknown id does not
  // show in the error.
  EXPECT_EQ(err("git_commit", {{"projectId", "nope"}, {"repo", ""}, {"message", "m"}, {"paths", json::array()}}),
            "nothing to commit");
  init(p.root);
  write_file(p.root / "café.txt", "c");
  // A name that git would read as an option if it were passed without care.
  write_file(p.root / "-x", "x");
  write_file(p.root / "other.txt", "left alone");
  std::string hash = ok("git_commit", {{"repo", ""}, {"message", "two odd names"}, {"paths", {"café.txt", "-x"}}});
  // The command answers with the new commit's hash, in the same form as head() gives.
  EXPECT_EQ(hash, head(p.root));
  EXPECT_EQ(git(p.root, {"status", "--porcelain"}), "?? other.txt\n");
  EXPECT_EQ(git(p.root, {"log", "-1", "--format=%s"}), "two odd names\n");

  // A staged rename: committing its destination takes the deletion of its source along.
  commit(p.root, "old.txt", "old\n", "old");
  git(p.root, {"mv", "old.txt", "new.txt"});
  ok("git_commit", {{"repo", ""}, {"message", "rename"}, {"paths", {"new.txt"}}});
  // Untracked files are left out because other.txt is still there. A deletion left behind would
  // show as a staged "D" line for old.txt.
  EXPECT_EQ(git(p.root, {"status", "--porcelain", "--untracked-files=no"}), "");
  std::string tree = git(p.root, {"ls-tree", "--name-only", "HEAD"});
  EXPECT_EQ(tree.find("old.txt"), std::string::npos) << tree;
  EXPECT_NE(tree.find("new.txt"), std::string::npos) << tree;

  // Names are names, not patterns; a change staged apart stays staged and out of the commit.
  write_file(p.root / "[ab].txt", "literal");
  // Matches [ab].txt when that is read as a pattern, so it would slip into the commit if names
  // were globbed.
  write_file(p.root / "a.txt", "a");
  write_file(p.root / "staged.txt", "s");
  // Already in the index but not listed: a plain commit of the index would take it along.
  git(p.root, {"add", "staged.txt"});
  ok("git_commit", {{"repo", ""}, {"message", "brackets"}, {"paths", {"[ab].txt"}}});
  EXPECT_EQ(git(p.root, {"show", "--name-only", "--format=", "HEAD"}), "[ab].txt\n");
  EXPECT_EQ(git(p.root, {"status", "--porcelain"}), "A  staged.txt\n?? a.txt\n?? other.txt\n");
  // Takes the file out of the index again, so that it does not weigh on the commits below.
  git(p.root, {"rm", "-q", "--cached", "staged.txt"});

  // More names than a command line holds (over 2 MB of them), in one commit.
  std::vector<std::string> many;
  // Each folder name stays under the usual limit of 255 bytes for one name. A full path comes to
  // 443 to 446 bytes (200 + 1 + 200 + 1 + 40 and the digits), so 5000 of them exceed 2.2 million
  // bytes.
  fs::path deep = std::string(200, 'd') + "/" + std::string(200, 'e');
  fs::create_directories(p.root / deep);
  for (int i = 0; i < 5000; ++i) {
    std::string name = (deep / (std::string(40, 'f') + std::to_string(i))).string();
    write_file(p.root / name, "x");
    many.push_back(name);
  }
  std::string big = ok("git_commit", {{"repo", ""}, {"message", "many"}, {"paths", many}});
  EXPECT_EQ(big, head(p.root));
  // Exactly one commit touches the folder: the names were not split over several commits.
  EXPECT_EQ(trim(git(p.root, {"rev-list", "--count", "HEAD", "--", deep.string()})), "1");
  // ls-tree prints each name followed by a line feed, so its output must be as long as the sum of
  // all names plus one byte each. Comparing lengths keeps a failure from printing megabytes of
  // names.
  EXPECT_EQ(
      git(p.root, {"ls-tree", "-r", "--name-only", "HEAD", "--", deep.string()}).size(),
      std::accumulate(many.begin(), many.end(), std::size_t{0}, [](auto n, auto& m) { return n + m.size() + 1; }));

  write_file(p.root / "m.txt", "m");
  // Git's own refusal comes through as the command's error.
  EXPECT_EQ(err("git_commit", {{"repo", ""}, {"message", ""}, {"paths", {"m.txt"}}}),
            "Aborting commit due to empty commit message.");
  EXPECT_TRUE(starts_with(err("git_commit", {{"repo", ""}, {"message", "m"}, {"paths", {"ghost.txt"}}}),
                          "fatal: pathspec 'ghost.txt' did not match any files"));
}

TEST_F(Git, RepoOutsideTheProjectIsRefused) {
  init(p.root);
  std::string before = head(p.root);
  // The third path enters a folder before climbing out of the project. The last holds a zero byte,
  // so its length is given: without it the string would end after "a".
  for (const std::string& repo : std::vector<std::string>{"/etc", "../x", "a/../../x", std::string("a\0b", 3)}) {
    EXPECT_EQ(err("git_commit", {{"repo", repo}, {"message", "m"}, {"paths", {"README"}}}), "repo refused: " + repo);
    EXPECT_EQ(err("git_push", {{"repo", repo}}), "repo refused: " + repo);
  }
  // Neither command left a commit behind.
  EXPECT_EQ(head(p.root), before);
}

// ---- Log

TEST_F(Git, LogLimitsAndSubjects) {
  init(p.root);
  // With the first commit made by init() this gives 45, enough to tell the default limit of 40
  // from a larger one.
  for (int i = 0; i < 44; ++i) git(p.root, {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
  EXPECT_EQ(ok("git_log", {{"repo", ""}}).size(), 40u);
  EXPECT_EQ(ok("git_log", {{"repo", ""}, {"limit", 3}}).size(), 3u);
  // Zero is taken as a limit of its own, not as a request for the default.
  EXPECT_EQ(ok("git_log", {{"repo", ""}, {"limit", 0}}).dump(), "[]");
  EXPECT_EQ(ok("git_log", {{"repo", ""}, {"limit", 100}}).size(), 45u);

  // The byte 0x1f separates the fields of a log line, so a subject that contains it is cut there.
  git(p.root, {"commit", "-q", "--allow-empty", "-m", "left\x1fright"});
  ojson last = ok("git_log", {{"repo", ""}, {"limit", 1}})[0];
  EXPECT_EQ(last["subject"], "left");
  EXPECT_EQ(last["author"], "Test");
  EXPECT_EQ(last["hash"], head(p.root));
  EXPECT_EQ(last["date"].get<std::string>().size(), 10u);

  // Passing false leaves the repository without a commit. The log then reports git's refusal,
  // while incoming answers with empty lists.
  init(p.root / "empty", false);
  EXPECT_EQ(err("git_log", {{"repo", "empty"}}), "fatal: your current branch 'main' does not have any commits yet");
  EXPECT_EQ(ok("git_incoming", {{"repo", "empty"}}).dump(), R"({"commits":[],"files":[]})");
}

TEST(GitParsing, LogLines) {
  EXPECT_FALSE(parse_log_line(""));
  // Two fields are too few; three are enough and give an empty subject. The literals are split
  // because a \x escape takes in every hex digit that follows: "\x1f2024" would be read as a
  // single escape.
  EXPECT_FALSE(
      parse_log_line("abc\x1f"
                     "2024-01-01"));
  auto c = parse_log_line(
      "abc\x1f"
      "2024-01-01\x1f"
      "Ann");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->subject, "");
  // The first line ends in a carriage return and a line feed, the last in nothing; both count.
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
  // The first try is too long, since the patch's header lines and the tail come on top of the
  // filler. Each round then corrects by the difference: if a filler of 24001 gave a patch of 24150
  // for a target of 24001, the next filler would be 23852.
  std::size_t pad = target;
  for (int round = 0; round < 6; ++round) {
    std::string h = g.commit(g.p.root, name, std::string(pad, 'x') + tail, "big " + name);
    std::string patch = g.git(g.p.root, {"show", "--format=", "--unified=3", h});
    std::size_t got = measure(patch);
    if (got == target) return h;
    // Removes the missed try, so that the next one adds the file anew on the same parent and its
    // patch keeps the same shape.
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
  // One byte over the bound of 24000: the cut drops just the final line feed, which the notice
  // counts as 1 character.
  std::string h = tune_commit(*this, "a.txt", "\n", 24001, size);
  std::string header = git(p.root, {"show", "--stat", "--format=%s%n%n%an · %ad%n", "--date=short", h});
  std::string patch = git(p.root, {"show", "--format=", "--unified=3", h});
  std::string got = ok("git_show", {{"repo", ""}, {"hash", h}});
  EXPECT_EQ(got, header + "\n" + patch.substr(0, 24000) + "\n\n[…diff tronqué, 1 caractères de plus]");
  EXPECT_TRUE(starts_with(got, "big a.txt\n\nTest · "));

  // Exactly at the bound: the patch is shown whole and without a notice.
  h = tune_commit(*this, "b.txt", "\n", 24000, size);
  patch = git(p.root, {"show", "--format=", "--unified=3", h});
  got = ok("git_show", {{"repo", ""}, {"hash", h}});
  EXPECT_TRUE(ends_with(got, "\n" + patch)) << got.substr(got.size() - 100);
  EXPECT_EQ(got.find("tronqué"), std::string::npos);

  // "€" takes bytes 23,998 to 24,000: the cut falls before it and counts it once.
  h = tune_commit(*this, "c.txt", "€yyy\n", 23998, [](const std::string& patch) { return patch.find("€"); });
  patch = git(p.root, {"show", "--format=", "--unified=3", h});
  got = ok("git_show", {{"repo", ""}, {"hash", h}});
  // The notice counts characters, not bytes, starting from the "€" that the cut left out.
  std::size_t rest = char_count(std::string_view(patch).substr(23998));
  EXPECT_TRUE(ends_with(
      got, "\n" + patch.substr(0, 23998) + "\n\n[…diff tronqué, " + std::to_string(rest) + " caractères de plus]"));
  // From byte 23998 on come the 3 bytes of "€" and the 4 of "yyy\n". They are taken off the byte
  // count and put back as 5 characters.
  EXPECT_EQ(rest, 5u + (patch.size() - 23998 - 3 - 4));

  // A commit without changes has no patch, so only the header and its separating line feed are
  // left.
  git(p.root, {"commit", "-q", "--allow-empty", "-m", "nothing"});
  got = ok("git_show", {{"repo", ""}, {"hash", head(p.root)}});
  header = git(p.root, {"show", "--stat", "--format=%s%n%n%an · %ad%n", "--date=short", "HEAD"});
  EXPECT_EQ(got, header + "\n");

  // A hash shaped like an option must be refused as a revision: were git to take it as an option,
  // it would write its output to this path.
  fs::path trap = p.h.env.dir.path / "x";
  std::string e = err("git_show", {{"repo", ""}, {"hash", "--output=" + trap.string()}});
  EXPECT_TRUE(starts_with(e, "fatal: ")) << e;
  EXPECT_FALSE(fs::exists(trap));
  EXPECT_TRUE(starts_with(err("git_show", {{"repo", ""}, {"hash", "nosuchrev"}}), "fatal: "));
}
