// Push, pull, incoming and outgoing against a bare remote, and the numstat lines.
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

// ---- Push and pull

TEST_F(Git, PushAndPullAgainstABareRemote) {
  // The second clone lies outside the project and plays another person who pushes to the same
  // remote.
  fs::path a = p.root, b = p.h.env.dir.path / "other";
  fs::path remote = clone(a);
  clone(b);
  // All refs of the remote as text, to compare before and after a push that must send nothing.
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
  // Back to the branch that has an upstream; the rest of the test runs there.
  git(a, {"switch", "-q", "main"});

  // A push, after which nothing is outgoing.
  commit(a, "a.txt", "a\n", "from a");
  ok("git_push", {{"repo", ""}});
  // Read from the remote itself, which shows that the commit really arrived.
  EXPECT_EQ(trim(git(remote, {"rev-parse", "--short", "main"})), head(a));
  EXPECT_EQ(ok("git_pending", {{"repo", ""}}).dump(),
            R"({"commits":[],"files":[],"tally":{"commits":0,"files":0,"insertions":0,"deletions":0}})");

  // Fast-forward pull, then a diverged branch that pull refuses.
  git(b, {"pull", "-q", "--ff-only"});
  commit(b, "b.txt", "b\n", "from b");
  git(b, {"push", "-q"});
  // The project's clone is only behind here, with no commit of its own since its push, so the pull
  // can fast-forward.
  ok("git_pull", {{"repo", ""}});
  EXPECT_EQ(head(a), head(b));
  commit(b, "b2.txt", "b\n", "b again");
  git(b, {"push", "-q"});
  // Each side now has a commit that the other lacks, which rules out a fast-forward.
  commit(a, "a2.txt", "a\n", "a again");
  std::string mine = head(a);
  std::string e = err("git_pull", {{"repo", ""}});
  EXPECT_TRUE(e.find("Not possible to fast-forward") != std::string::npos) << e;
  // Git's message arrives without blanks or line feeds around it.
  EXPECT_EQ(e, trim(e));
  // The refused pull leaves the branch where it was and, as the next line checks, the files
  // without changes or conflicts.
  EXPECT_EQ(head(a), mine);
  EXPECT_EQ(git(a, {"status", "--porcelain"}), "");
}

// ---- Incoming and outgoing

TEST(GitParsing, NumstatLines) {
  // The wanted tuple is path, added, deleted and binary; nullopt stands for a line that names no
  // file. A count takes one leading plus sign, so +12 gives 12, but 12x, " 12", ++1 and a lone +
  // give 0. The largest 64-bit value is kept, while one more overflows and gives 0. The path ends
  // at the next tab, loses the blanks around it, and is unquoted with its octal bytes decoded:
  // \303\251 becomes é.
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
  // The whole-output reader drops the carriage return too, which would otherwise end up in the
  // path.
  auto crlf = parse_numstat("+12\t3\ta.txt\r\n");
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(crlf[0].path, "a.txt");
  EXPECT_EQ(crlf[0].added, 12u);

  auto files = parse_numstat("2\t3\tfirst\n-\t-\tbin\n4\t5\tnine\n5\t0\tsecond\n");
  // Sorted by added plus deleted lines, largest first: nine has 9, first and second have 5 each,
  // and bin, whose binary lines count nothing, has 0.
  sort_files(files);
  std::vector<std::string> order;
  for (const auto& f : files) order.push_back(f.path);
  EXPECT_EQ(order, (std::vector<std::string>{"nine", "first", "second", "bin"}));
}

TEST_F(Git, OutgoingFilesTouchesAndTally) {
  clone(p.root);
  EXPECT_EQ(ok("git_pending", {{"repo", ""}}).dump(),
            R"({"commits":[],"files":[],"tally":{"commits":0,"files":0,"insertions":0,"deletions":0}})");
  // Pushed before the outgoing commits are made, so that b.txt has a content upstream to come back
  // to.
  commit(p.root, "b.txt", "b\n", "b base");
  git(p.root, {"push", "-q"});

  write_file(p.root / "a.txt", "1\n");
  write_file(p.root / "b.txt", "changed\n");
  write_file(p.root / "café.txt", "c\nc\n");
  // The length is given because the literal holds zero bytes; those same bytes make git treat the
  // file as binary.
  write_file(p.root / "logo.png", std::string("\x89PNG\0\0\0", 7));
  git(p.root, {"add", "-A"});
  git(p.root, {"commit", "-q", "-m", "one"});
  std::string h1 = head(p.root);
  write_file(p.root / "a.txt", "1\n2\n");
  // Puts the pushed content back. The commit on the next line takes only a.txt, so this change
  // waits for the third commit.
  write_file(p.root / "b.txt", "b\n");
  std::string h2 = commit(p.root, "a.txt", "1\n2\n", "two");
  git(p.root, {"commit", "-q", "-am", "b back"});
  std::string h3 = head(p.root);

  ojson out = ok("git_pending", {{"repo", ""}});
  ASSERT_EQ(out["commits"].size(), 3u);
  EXPECT_EQ(out["commits"][0]["hash"], h3);
  EXPECT_EQ(out["commits"][2]["subject"], "one");
  std::vector<std::string> files;
  for (const auto& f : out["files"]) files.push_back(f["path"].get<std::string>());
  // The list compares the two ends, upstream and HEAD, so a file that was changed and restored in
  // between does not show.
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "café.txt", "logo.png"}));  // b.txt came back
  // The files of each commit come apart; the list counts none of them.
  EXPECT_EQ(out["files"][0]["commits"], 0);
  // One line from the first commit and one from the second, counted together.
  EXPECT_EQ(out["files"][0]["added"], 2);
  EXPECT_EQ(out["files"][2]["binary"], true);
  // Two lines in a.txt and two in café.txt make the 4 insertions; the binary file counts as a file
  // but adds no lines.
  EXPECT_EQ(out["tally"].dump(), R"({"commits":3,"files":3,"insertions":4,"deletions":0})");
  EXPECT_FALSE(out.contains("touches"));
  ojson touches = ok("git_pending_touches", {{"repo", ""}});
  EXPECT_EQ(touches.size(), 3u);
  // Touches go commit by commit, so b.txt appears here, and again under the third commit, although
  // the list above leaves it out.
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
  // Moves the record of the remote's branch forward without touching the local one: the gap
  // between the two is what counts as incoming.
  git(p.root, {"fetch", "-q"});
  ojson in = ok("git_incoming", {{"repo", ""}});
  ASSERT_EQ(in["commits"].size(), 2u);
  EXPECT_EQ(in["commits"][0]["subject"], "one line");
  // The file with more changed lines comes first. Comparing the dumped text also fixes the names
  // and order of the fields.
  EXPECT_EQ(in["files"].dump(), R"([{"path":"x.txt","added":3,"deleted":0,"binary":false,"commits":0},)"
                                R"({"path":"y.txt","added":1,"deleted":0,"binary":false,"commits":0}])");
}
