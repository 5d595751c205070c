#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "scratch.hpp"

using namespace pm;
using namespace pm::test;

namespace {

struct Ran {
  std::string out, err;
  std::optional<int> code;
};

Ran run(const proc::SpawnSpec& spec) {
  auto child = proc::spawn(spec);
  if (!child.ok()) return {"", "ERR: " + child.error(), std::nullopt};
  Ran r;
  if (child->out.is_open()) r.out = read_up_to(child->out, 1 << 20).value();
  if (child->err.is_open()) r.err = read_up_to(child->err, 1 << 20).value();
  r.code = proc::wait_child(child->pid);
  return r;
}

proc::SpawnSpec sh(const std::string& command) { return proc::shell_command(command); }

}  // namespace

TEST(Spawn, OptionsOfOneStart) {
  TempDir d;
  fs::path here = fs::canonical(d.path);
  proc::SpawnSpec pwd;
  pwd.program = "pwd";  // found in PATH
  pwd.argv = {"pwd"};
  pwd.cwd = d.path;
  proc::SpawnSpec quiet = sh("echo out; echo err >&2; exit 3");
  quiet.out = proc::Output::Null;
  proc::SpawnSpec env = sh("echo \"$PM_SPAWN_X\"");
  env.env_set = {{"PM_SPAWN_X", "set"}};
  struct Case {
    const char* what;
    proc::SpawnSpec spec;
    std::string out, err;
    int code;
  } cases[] = {
      {"by name", pwd, here.string() + "\n", "", 0},
      {"stdout to /dev/null", quiet, "", "err\n", 3},
      {"variables set", env, "set\n", "", 0},
      {"stdin is /dev/null", sh("cat; echo end"), "end\n", "", 0},
      {"a session of its own", sh("[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo own"), "own\n", "", 0},
      {"ended by a signal", sh("kill -TERM $$"), "", "", 128 + 15},
  };
  for (const auto& c : cases) {
    Ran r = run(c.spec);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
  }
}

// A child is created inside the job's cgroup where the kernel can do it; where it cannot (here,
// a "folder" that is a pipe), the start falls back to the ordinary fork and still runs.
TEST(Spawn, CgroupTheKernelRefusesStillStarts) {
  auto holder = proc::spawn(sh("exit 0"));
  ASSERT_TRUE(holder.ok()) << holder.error();
  proc::SpawnSpec spec = sh("echo ran");
  spec.cgroup_dir_fd = holder->out.fd();
  auto child = proc::spawn(spec);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_FALSE(child->in_cgroup);
  EXPECT_EQ(read_up_to(child->out, 1 << 10).value(), "ran\n");
  EXPECT_EQ(proc::wait_child(child->pid), 0);
  proc::wait_child(holder->pid);
}

TEST(Spawn, FailuresToStartAndThePathSearch) {
  TempDir d;
  write_file(d.path / "first" / "tool", "#!/bin/sh\necho first\n");  // not executable: passed over
  write_file(d.path / "second" / "tool", "#!/bin/sh\necho second\n");
  fs::permissions(d.path / "second" / "tool", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH",
           ((d.path / "none").string() + ":" + (d.path / "first").string() + ":" + (d.path / "second").string() + ":" +
            old_path)
               .c_str(),
           1);
  auto spec = [](fs::path program, fs::path cwd = {}) {
    proc::SpawnSpec s;
    s.program = program;
    s.argv = {program.filename().string()};
    s.cwd = cwd;
    return s;
  };
  struct Case {
    proc::SpawnSpec spec;
    std::string out;
  } cases[] = {
      {spec("tool"), "second\n"},
      {spec(d.path / "first" / "tool"), "ERR: Permission denied (os error 13)"},
      {spec("pm-no-such-tool"), "ERR: No such file or directory (os error 2)"},
      {spec("tool", d.path / "gone"), "ERR: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.spec);
    EXPECT_EQ(r.out + r.err, c.out) << c.spec.program;
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

// A watched run ends its whole group early: past its limit, or once its stop is raised (from
// another thread, or before it starts); the group's other processes go with it.
TEST(RunToEnd, TimeLimitAndStopEndTheWholeGroup) {
  using namespace std::chrono;
  // The shell prints the pid of a child it left in the background, then waits on it.
  auto spec = sh("sleep 30 & echo $!; wait");
  auto gone = [](const std::string& out) {
    pid_t bg = static_cast<pid_t>(std::stol(out));
    return !proc::process_alive(bg);
  };

  auto t0 = steady_clock::now();
  auto timed = proc::run_to_end(spec, std::nullopt, {milliseconds(300), nullptr});
  ASSERT_TRUE(timed.ok()) << timed.error();
  EXPECT_EQ(timed->ending, proc::Ending::TimedOut);
  EXPECT_LT(steady_clock::now() - t0, seconds(3));
  EXPECT_TRUE(gone(timed->out)) << timed->out;

  // A group that ignores SIGTERM is killed a second later.
  proc::StopSignal stop;
  std::thread raiser([&] {
    std::this_thread::sleep_for(milliseconds(300));
    stop.raise();
  });
  t0 = steady_clock::now();
  auto stubborn = proc::run_to_end(sh("trap '' TERM; sleep 30 & echo $!; wait"), std::nullopt, {std::nullopt, &stop});
  raiser.join();
  ASSERT_TRUE(stubborn.ok()) << stubborn.error();
  EXPECT_EQ(stubborn->ending, proc::Ending::Stopped);
  EXPECT_LT(steady_clock::now() - t0, seconds(4));
  EXPECT_TRUE(gone(stubborn->out)) << stubborn->out;

  // Raised before the start: nothing runs.
  auto none = proc::run_to_end(sh("echo ran"), std::nullopt, {std::nullopt, &stop});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->ending, proc::Ending::Stopped);
  EXPECT_EQ(none->out, "");

  // Within its limit, a run ends as usual.
  auto quick = proc::run_to_end(sh("echo fine; exit 4"), std::nullopt, {seconds(10), nullptr});
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->ending, proc::Ending::Exited);
  EXPECT_EQ(quick->out, "fine\n");
  EXPECT_EQ(quick->code, 4);
}
