/*
 * Checks how the agent's command line tool and Node are looked up, and what the "about" call
 * reports for each. Small shell scripts stand in for both tools, and environment variables are
 * pointed at them for one scope at a time, so the lookups meet known files. The variables belong
 * to the whole process: each override must end before the next case relies on the old value.
 * System folders are searched too, so one test holds back its checks when a real tool is installed
 * there.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "harness.hpp"
#include "platform/agent_tools.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Sets an environment variable for the life of the object.
struct EnvVar {
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv may not survive
    // the change.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed rather than left empty, because the two can read
  // differently.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Writes a shell script and makes it executable, replacing one of the same name, which lets a loop
// change the tool's behaviour between calls.
fs::path script(const fs::path& folder, const std::string& name, const std::string& body) {
  auto p = folder / name;
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

}  // namespace

TEST(About, ReportsTheFakeAgentAndEachNodeOutcome) {
  Harness h;
  auto bin = h.env.dir.path / "bin";
  auto claude = script(h.env.dir.path / "elsewhere", "claude", "exit 0");
  EnvVar cli("CLAUDE_CODE_EXECUTABLE", claude.string());
  struct Case {
    const char* body;
    bool ok;
    std::string detail;
  };
  const std::string node = (bin / "node").string();
  // Node counts as found when it exits with 0 and prints something other than blanks. The version
  // is trimmed: "  v22.3.0  " and "v20.1.0\r\n" both lose their edges, while "v20.0.0" followed by
  // exit 1 is not reported at all.
  for (const Case& c :
       {Case{"echo '  v22.3.0  '", true, "v22.3.0 — " + node},
        Case{"printf 'v20.1.0\\r\\n'", true, "v20.1.0 — " + node}, Case{"echo v20.0.0; exit 1", false, "not found"},
        Case{"exit 0", false, "not found"}, Case{"echo '   '", false, "not found"}}) {
    script(bin, "node", c.body);
    EnvVar path("PATH", bin.string());
    auto r = h.call("about");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["version"], "0.4.11");
    EXPECT_EQ((*r)["claude"].dump(), ojson({{"ok", true}, {"detail", claude.string()}, {"fix", ""}}).dump());
    EXPECT_EQ((*r)["node"]["ok"], c.ok) << c.body;
    EXPECT_EQ((*r)["node"]["detail"], c.detail) << c.body;
    EXPECT_EQ(
        (*r)["node"]["fix"],
        c.ok ? "" : "The ACP adapter runs on Node. Install it from https://nodejs.org, then restart pellow-marsk.");
  }
}

TEST(About, MissingAgentGivesItsHint) {
  Harness h;
  EnvVar cli("CLAUDE_CODE_EXECUTABLE", (h.env.dir.path / "nowhere" / "claude").string());
  EnvVar path("PATH", (h.env.dir.path / "empty").string());
  auto r = h.call("about");
  ASSERT_TRUE(r.ok());
  // /usr/local/bin and /usr/bin may still hold a real one on this machine.
  if (!fs::exists("/usr/local/bin/claude") && !fs::exists("/usr/bin/claude")) {
    EXPECT_EQ((*r)["claude"]["ok"], false);
    EXPECT_EQ((*r)["claude"]["detail"], "not found");
    EXPECT_EQ((*r)["claude"]["fix"],
              "Install it from https://claude.com/product/claude-code, then restart pellow-marsk.");
  }
}

TEST(AgentTools, SearchOrderAndWhatCountsAsAFile) {
  TempEnv env;
  auto a = env.dir.path / "a", b = env.dir.path / "b";
  fs::create_directories(a / "claude");  // a folder named like the tool is skipped
  script(b, "claude", "exit 0");
  auto home_bin = script(env.home / ".local" / "bin", "claude", "exit 0");
  {
    EnvVar path("PATH", a.string() + ":" + b.string());
    // The first PATH entry holds only a folder called claude, so the search moves on to the
    // second.
    EXPECT_EQ(search_path("claude"), b / "claude");
    EXPECT_EQ(find_agent_cli(), b / "claude");  // PATH before ~/.local/bin
    EnvVar cli("CLAUDE_CODE_EXECUTABLE", home_bin.string());
    // The variable wins over PATH when it names an existing file.
    EXPECT_EQ(find_agent_cli(), home_bin);
  }
  {
    EnvVar path("PATH", a.string());
    EnvVar cli("CLAUDE_CODE_EXECUTABLE", (env.dir.path / "missing").string());  // ignored
    // With the variable's file missing and PATH giving only the folder, ~/.local/bin is the one
    // left.
    EXPECT_EQ(find_agent_cli(), home_bin);
  }
}
