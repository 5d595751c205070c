/*
 * Checks the commands that list, read and write a project's environment files, together with the
 * name rule and entry count behind them. Calls pass a folder relative to the project, where blank
 * means the root, and a file name that must fit the rule. The tests work on real folders, a real
 * git repository and symbolic links, since the tracked flag, file modes and containment depend on
 * them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "harness.hpp"
#include "projects/envfiles.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// The identity is passed on the command line so that a commit works on a machine with no git
// configuration. A failed ASSERT leaves only this helper; the calling test goes on.
void git(const fs::path& dir, const std::string& args) {
  std::string cmd = "git -C '" + dir.string() + "' -c user.email=t@t -c user.name=t " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Shorthands for the three commands; leaving out the folder means the project root.
struct EnvProject : ProjectHarness {
  Result<ojson> list(const std::string& dir = "") { return h.call("env_files", {{"projectId", id}, {"dir", dir}}); }
  Result<ojson> read(const std::string& name, const std::string& dir = "") {
    return h.call("env_read", {{"projectId", id}, {"dir", dir}, {"name", name}});
  }
  Result<ojson> write(const std::string& name, const std::string& content, const std::string& dir = "") {
    return h.call("env_write", {{"projectId", id}, {"dir", dir}, {"name", name}, {"content", content}});
  }
};

}  // namespace

TEST(EnvFiles, NameRule) {
  // A name is accepted when it is exactly .env or .dev.vars, or one of these followed by a dot and
  // a suffix, which may be empty.
  for (const char* ok : {".env", ".dev.vars", ".env.", ".env.local", ".dev.vars.staging"})
    EXPECT_TRUE(env_name_accepted(ok)) << ok;
  // ".env./x" starts correctly but contains a slash, and backslashes are refused as well, so a
  // name cannot lead to another folder. Letter case counts.
  for (const char* bad :
       {".envrc", ".env-local", "env", ".ENV", ".dev.var", ".dev.varsx", "sub/.env", "..\\.env", ".env./x", ""})
    EXPECT_FALSE(env_name_accepted(bad)) << bad;
}

TEST(EnvFiles, CountsVariableLines) {
  // KEY and PORT are counted. The comment, the blank line and DEBUG, which has no "=", are not.
  // The next line checks that Windows line ends change nothing.
  EXPECT_EQ(count_env_entries("KEY=1\n# OLD=2\n\nexport PORT=3000\nDEBUG"), 2u);
  EXPECT_EQ(count_env_entries("KEY=1\r\n# OLD=2\r\n\r\nexport PORT=3000\r\nDEBUG\r\n"), 2u);
  // Only lines the editor shows as variables: a stray "=" or a bad name is none.
  EXPECT_EQ(count_env_entries("   # A=1\n  B = 2  \n=\n"), 1u);
  // "1A" starts with a digit and "--flag" with a dash, so neither counts. The other four do: C
  // after export, a variable itself called export, D with a tab before "=", and the indented one,
  // whose second "=" is part of its value.
  EXPECT_EQ(count_env_entries("1A=x\n--flag=on\nexport  C=3\nexport=4\nD\t=5\n  continued=\"x=y\"\n"), 4u);
  EXPECT_EQ(count_env_entries(""), 0u);
}

TEST(EnvFiles, ListsOrderedWithCountsAndGitStatus) {
  EnvProject p;
  git(p.root, "init -q");
  write_file(p.root / ".gitignore", ".env\n");
  write_file(p.root / ".env", "A=1\nexport PORT=3000\nDEBUG\n");
  write_file(p.root / ".env.example", "A=\n");
  write_file(p.root / ".envrc", "x=1");
  write_file(p.root / "notes.txt", "x=1");
  // The name fits the rule, but it is a folder and so must not be listed.
  fs::create_directories(p.root / ".env.d");
  // Only .env.example is committed among the listed files, so it alone may be reported as tracked;
  // .env is ignored and the others are merely present.
  git(p.root, "add .gitignore .env.example");
  git(p.root, "commit -qm init");
  write_file(p.root / ".env.production", "");
  write_file(p.root / ".env.local", "\xff=1");  // not UTF-8: listed with no entries
  write_file(p.root / ".dev.vars", "K=v");
  write_file(p.root / ".env.development", "");
  auto r = p.list("  ");
  ASSERT_TRUE(r.ok()) << r.error();
  // .env leads although .dev.vars sorts before it; the rest follow in alphabetical order.
  EXPECT_EQ(
      r->dump(),
      R"([{"name":".env","entries":2,"tracked":false},{"name":".dev.vars","entries":1,"tracked":false},)"
      R"({"name":".env.development","entries":0,"tracked":false},{"name":".env.example","entries":1,"tracked":true},)"
      R"({"name":".env.local","entries":0,"tracked":false},{"name":".env.production","entries":0,"tracked":false}])");
}

TEST(EnvFiles, FoldersInsideOutsideAndMissing) {
  EnvProject p;
  write_file(p.root / "web" / ".env", "A=1");
  fs::create_directories(p.h.env.dir.path / "elsewhere");
  fs::create_symlink(p.h.env.dir.path / "elsewhere", p.root / "out");
  EXPECT_EQ(p.list("web")->dump(), R"([{"name":".env","entries":1,"tracked":false}])");
  // Existence is tested first: ../nowhere is outside too, but is reported as not found. "out" is
  // refused because the link is followed before the folder is compared with the project.
  struct Case {
    std::string dir, error;
  } cases[] = {
      {"../elsewhere", "folder outside the project"},
      {(p.h.env.dir.path / "elsewhere").string(), "folder outside the project"},
      {"out", "folder outside the project"},
      {"../nowhere", "folder not found"},
      {"/nowhere/at/all", "folder not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.list(c.dir).error(), c.error) << c.dir;
  EXPECT_EQ(p.h.call("env_files", {{"projectId", "nope"}, {"dir", ""}}).error(), "unknown project: nope");
}

TEST(EnvFiles, ReadAndWrite) {
  EnvProject p;
  // A file that does not exist yet reads as empty text instead of failing.
  EXPECT_EQ(p.read(".env.local")->get<std::string>(), "");
  ASSERT_TRUE(p.write(".env.local", "A=1\n")->is_null());
  EXPECT_EQ(p.read(".env.local")->get<std::string>(), "A=1\n");
  EXPECT_EQ(read_file(p.root / ".env.local"), "A=1\n");

  // The name is checked before the project is looked up.
  EXPECT_EQ(p.h.call("env_read", {{"projectId", "nope"}, {"dir", ""}, {"name", ".envrc"}}).error(),
            "name refused: .envrc");
  EXPECT_EQ(p.read("sub/.env").error(), "name refused: sub/.env");
  EXPECT_EQ(p.write("..\\.env", "x").error(), "name refused: ..\\.env");

  // Text that is not UTF-8 is refused here, while the listing shows such a file with 0 entries.
  // Replacing the bad bytes would damage the file at the next save.
  write_file(p.root / ".env.bad", "\xff");
  EXPECT_EQ(p.read(".env.bad").error().rfind("cannot read: ", 0), 0u);
  // The name passes the rule, so the failure comes from the file system and carries the read or
  // write prefix.
  fs::create_directories(p.root / ".env.dir");
  EXPECT_EQ(p.read(".env.dir").error().rfind("cannot read: ", 0), 0u);
  EXPECT_EQ(p.write(".env.dir", "x").error().rfind("cannot write: ", 0), 0u);
}

TEST(EnvFiles, NewFilesArePrivateAndRewritesKeepTheirMode) {
  EnvProject p;
  ::umask(022);
  // With a umask of 022 a file created the ordinary way would be 0644, so 0600 shows that the mode
  // is set on purpose.
  ASSERT_TRUE(p.write(".env", "SECRET=1").ok());
  struct stat st {};
  ASSERT_EQ(::stat((p.root / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  write_file(p.root / ".env.shared", "A=1");
  ::chmod((p.root / ".env.shared").c_str(), 0640);
  // The private mode is for new files only; a rewrite must carry over the 0640 chosen by the user.
  ASSERT_TRUE(p.write(".env.shared", "A=2").ok());
  ASSERT_EQ(::stat((p.root / ".env.shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(EnvFiles, LinksLeavingTheProjectAreRefused) {
  EnvProject p;
  fs::path secret = p.h.env.dir.path / "home.env";
  write_file(secret, "TOKEN=1\n");
  fs::create_symlink(secret, p.root / ".env");
  // The target does not exist, so a plain write through this link would create it outside the
  // project. The refusal must come before anything is opened for writing.
  fs::create_symlink(p.h.env.dir.path / "absent.env", p.root / ".env.dangling");
  write_file(p.root / "config" / "base.env", "A=1\n");
  fs::create_symlink(p.root / "config" / "base.env", p.root / ".env.local");

  EXPECT_EQ(p.read(".env").error(), "file outside the project");
  EXPECT_EQ(p.write(".env", "TOKEN=2").error(), "file outside the project");
  EXPECT_EQ(p.write(".env.dangling", "X=1").error(), "file outside the project");
  EXPECT_EQ(read_file(secret), "TOKEN=1\n");
  EXPECT_FALSE(fs::exists(p.h.env.dir.path / "absent.env"));
  // Only the link that stays inside is listed, and writing through it keeps the link.
  EXPECT_EQ(p.list()->dump(), R"([{"name":".env.local","entries":1,"tracked":false}])");
  ASSERT_TRUE(p.write(".env.local", "A=2\n").ok());
  // Replacing the link by a regular file would leave base.env with its old content.
  EXPECT_TRUE(fs::is_symlink(p.root / ".env.local"));
  EXPECT_EQ(read_file(p.root / "config" / "base.env"), "A=2\n");
}
