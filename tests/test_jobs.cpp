/*
 * Checks that no service process outlives the program that started it. The first test spawns a
 * separate host program, learns from its first output line which cgroup and guardian it uses,
 * kills it with a signal it cannot catch, and waits for the recorded processes to go. The second
 * starts a service through the in-process harness and looks for its pid in a group below the job's
 * cgroup.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "harness.hpp"
#include "platform/jobs.hpp"
#include "proc_util.hpp"

using namespace pm;
using namespace pm::test;

extern char** environ;

TEST(KillOnClose, SigkilledProgramLeavesNoChild) {
  TempEnv env;
  fs::path project = env.dir.path / "proj";
  fs::create_directories(project);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The host's stdout becomes the pipe. The test closes its own write end after the spawn, or the
  // read loop could never see end of file if the host died before printing a line.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string host = PM_PROC_HOST, folder = project.string();
  char* argv[] = {host.data(), folder.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, host.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  std::istringstream words(line.substr(6));
  std::string cgroup;
  pid_t guardian = -1;
  words >> cgroup >> guardian;

  auto pids = read_pids(project, {"a.pid", "b.pid", "sha.pid", "c.pid", "shc.pid", "d.pid", "shd.pid"});
  ASSERT_EQ(pids.size(), 7u);
  // All must be seen alive first, or their absence after the kill would prove nothing.
  for (pid_t p : pids) ASSERT_TRUE(proc::process_alive(p)) << p;
  ASSERT_TRUE(proc::process_alive(guardian));

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The children die asynchronously, so this polls instead of checking once.
  EXPECT_TRUE(eventually([&] { return none_alive(pids); }));
  for (pid_t p : pids) EXPECT_FALSE(proc::process_alive(p)) << p;
  // The guardian is done too, and leaves no cgroup behind.
  EXPECT_TRUE(eventually([&] { return !proc::process_alive(guardian); }));
  // A "-" from the host means there is no cgroup path to check.
  if (cgroup != "-") {
    EXPECT_TRUE(eventually([&] { return !fs::exists(cgroup); }));
  }
}

TEST(KillOnClose, ChildrenJoinTheJobAtStart) {
  Harness h;
  TestProject p(h);
  ASSERT_EQ(p.start(svc("a", "sleep 30")), R"({"outcome":"started"})");
  auto st = job_state();
  ASSERT_TRUE(st.initialised);
  EXPECT_TRUE(st.guardian);
  EXPECT_TRUE(proc::process_alive(st.guardian_pid));
  if (st.cgroup) {
    // In the job's cgroup, in the service's own group inside it.
    auto pid = std::to_string(p.status(json::array({svc("a", "")}))[0]["pid"].get<int>());
    bool found = false;
    for (const auto& e : fs::directory_iterator(*st.cgroup))
      if (e.is_directory() && read_file(e.path() / "cgroup.procs").find(pid) != std::string::npos) found = true;
    EXPECT_TRUE(found);
  }
}
