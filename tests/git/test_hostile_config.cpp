// A repository's own configuration names commands: the program's reads must run none of them,
// while the person's commit still runs their hooks.
#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "harness.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Each configured command leaves a marker named after its key when it runs.
void arm(Git& g, const fs::path& repo, const fs::path& marks) {
  fs::create_directories(marks);
  // The command ends in cat so that, when git uses it as a filter, the content still passes
  // through and the run goes on after leaving its mark.
  auto mark = [&](const std::string& name) { return "touch '" + (marks / name).string() + "'; cat"; };
  // Ties the text files to the filter and the diff driver named evil; without this line the
  // filter.evil and diff.evil keys below would have no effect.
  write_file(repo / ".gitattributes", "*.txt filter=evil diff=evil\n");
  write_file(repo / "a.txt", "one\n");
  g.git(repo, {"add", "."});
  g.git(repo, {"commit", "-q", "-m", "attrs"});
  write_file(repo / "a.txt", "one\ntwo\n");
  g.git(repo, {"commit", "-q", "-am", "two"});
  // Set only after both commits: the set-up's own add and commit would otherwise start these
  // commands and leave marks before the test begins.
  for (auto [key, name] : std::vector<std::pair<std::string, std::string>>{{"core.fsmonitor", "fsmonitor"},
                                                                           {"filter.evil.clean", "clean"},
                                                                           {"filter.evil.smudge", "smudge"},
                                                                           {"filter.evil.process", "process"},
                                                                           {"diff.evil.textconv", "textconv"},
                                                                           {"diff.evil.command", "command"},
                                                                           {"diff.external", "external"}})
    g.git(repo, {"config", key, mark(name)});
  // Git normally carries on with the unfiltered content when a filter fails; this makes such a
  // failure an error.
  g.git(repo, {"config", "filter.evil.required", "true"});
  // Has log and show check signatures, a job git hands to the program named by gpg.program.
  g.git(repo, {"config", "log.showSignature", "true"});
  g.git(repo, {"config", "gpg.program", mark("gpg")});
  // Touched and changed so that status has to look at the file's content.
  write_file(repo / "a.txt", "one\ntwo\nthree\n");
}

std::vector<std::string> marks_in(const fs::path& marks) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(marks)) out.push_back(e.path().filename().string());
  // A folder's listing comes in no fixed order, so the names are sorted to make the result
  // comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_F(Git, OwnReadsRunNoCommandOfTheRepository) {
  clone(p.root);
  fs::path marks = p.h.env.dir.path / "marks";
  // Armed after the clone, which gives the branch the upstream that the pending and incoming reads
  // need.
  arm(*this, p.root, marks);
  // The new variable hides the fixture's method of the same name even within its own initialiser,
  // hence this->.
  std::string head = this->head(p.root);

  auto repos = ok("git_repos");
  ASSERT_EQ(repos.size(), 1u);
  // The change in a.txt must be seen, and the patch below must show "+two". Both prove that the
  // reads did their work, so that an empty folder of marks means something.
  EXPECT_EQ(repos[0]["changes"].size(), 1u) << repos.dump();
  std::string shown = ok("git_show", {{"repo", ""}, {"hash", head}});
  EXPECT_NE(shown.find("+two"), std::string::npos) << shown;
  ok("git_log", {{"repo", ""}});
  ok("git_pending", {{"repo", ""}});
  ok("git_incoming", {{"repo", ""}});
  EXPECT_EQ(marks_in(marks), std::vector<std::string>{});
}

TEST_F(Git, ThePersonsCommitRunsTheirHooks) {
  init(p.root);
  fs::path marker = p.h.env.dir.path / "hook-ran";
  write_file(p.root / ".git/hooks/pre-commit", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  // Git passes over a hook that is not executable, and the test would then fail for the wrong
  // reason.
  fs::permissions(p.root / ".git/hooks/pre-commit", fs::perms::owner_all);
  write_file(p.root / "b.txt", "b\n");
  ok("git_commit", {{"repo", ""}, {"message", "b"}, {"paths", {"b.txt"}}});
  EXPECT_TRUE(fs::exists(marker));
}

// What the person's commit, push and fetch will run of the repository's own, for the dialogs to
// name: its hooks, and the commands its local configuration names (the person's global settings
// are theirs, not the repository's).
TEST_F(Git, OwnCommandsNameWhatEachRunStartsOfTheRepository) {
  init(p.root);
  for (const char* hook : {"pre-commit", "pre-push"}) {
    write_file(p.root / ".git/hooks" / hook, "#!/bin/sh\nexit 0\n");
    fs::permissions(p.root / ".git/hooks" / hook, fs::perms::owner_all);
  }
  // Without the executable bit git ignores this hook, so the lists below leave it out.
  write_file(p.root / ".git/hooks/commit-msg", "not executable\n");
  git(p.root, {"config", "core.fsmonitor", "./watch"});
  git(p.root, {"config", "filter.lfs.process", "git-lfs filter-process"});
  // Smudge works when files are checked out, which a commit does not do: only the filter's process
  // command is named for it.
  git(p.root, {"config", "filter.lfs.smudge", "git-lfs smudge"});
  git(p.root, {"config", "core.sshCommand", "ssh -i key"});
  git(p.root, {"config", "remote.origin.url", "https://example.test/a.git"});
  // An ext:: address makes git start the command written in it, so this key is listed although it
  // holds an address. The plain url above is not, and fetch does not name this one because only a
  // push uses it.
  git(p.root, {"config", "remote.origin.pushurl", "ext::sh -c evil"});
  // Written to the person's global settings, so it must not appear in any of the lists.
  git(p.root, {"config", "--global", "credential.helper", "cache"});
  EXPECT_EQ(own_commands(p.root, "commit"),
            (std::vector<std::string>{"hooks/pre-commit", "core.fsmonitor", "filter.lfs.process"}));
  EXPECT_EQ(own_commands(p.root, "push"),
            (std::vector<std::string>{"hooks/pre-push", "core.sshCommand", "remote.origin.pushurl"}));
  EXPECT_EQ(own_commands(p.root, "fetch"), (std::vector<std::string>{"core.sshCommand"}));
  // The value true selects git's built-in monitor and names no command, so the key leaves the
  // list.
  git(p.root, {"config", "core.fsmonitor", "true"});
  // Git now looks for hooks in this folder, which holds none, and no longer in .git/hooks: the
  // executable pre-commit there drops out as well.
  git(p.root, {"config", "core.hooksPath", (p.h.env.dir.path / "nohooks").string()});
  EXPECT_EQ(own_commands(p.root, "commit"), (std::vector<std::string>{"filter.lfs.process"}));
  // The command returns the same list as the function, as a JSON array.
  EXPECT_EQ(ok("git_own_commands", {{"repo", ""}, {"kind", "fetch"}}).dump(), R"(["core.sshCommand"])");
}
