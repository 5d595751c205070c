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

namespace {

// Starts the host program (with `extra` added to our environment), kills it once its services
// run, and checks that none of their processes, nor the guardian, outlives it.
void sigkilled_host_leaves_no_child(const std::vector<std::string>& extra) {
  TempEnv env;
  fs::path project = env.dir.path / "proj";
  fs::create_directories(project);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string host = PM_PROC_HOST, folder = project.string();
  char* argv[] = {host.data(), folder.data(), nullptr};
  std::vector<std::string> vars(extra);
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, host.c_str(), &fa, nullptr, argv, envp.data()), 0);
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
  if (!extra.empty()) {
    EXPECT_EQ(cgroup, "-");
  }

  auto pids = read_pids(project, {"a.pid", "b.pid", "sha.pid", "c.pid", "shc.pid", "d.pid", "shd.pid"});
  ASSERT_EQ(pids.size(), 7u);
  for (pid_t p : pids) ASSERT_TRUE(proc::process_alive(p)) << p;
  ASSERT_TRUE(proc::process_alive(guardian));

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(eventually([&] { return none_alive(pids); }));
  for (pid_t p : pids) EXPECT_FALSE(proc::process_alive(p)) << p;
  // The guardian is done too, and leaves no cgroup behind.
  EXPECT_TRUE(eventually([&] { return !proc::process_alive(guardian); }));
  if (cgroup != "-") {
    EXPECT_TRUE(eventually([&] { return !fs::exists(cgroup); }));
  }
}

}  // namespace

TEST(KillOnClose, SigkilledProgramLeavesNoChild) { sigkilled_host_leaves_no_child({}); }

// Without a cgroup, the daemon that left its session and lost its parent came back to the
// program (its subreaper); once the program is gone, the guardian finds it by its group's mark.
TEST(KillOnClose, WithoutACgroupSigkilledProgramLeavesNoChild) {
  sigkilled_host_leaves_no_child({"PELLOW_MARSK_NO_CGROUP=1"});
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
