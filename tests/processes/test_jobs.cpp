#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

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

// Without a cgroup, the daemon that left its session and lost its parent came back to its
// service's keeper, below the guardian, which ends everything below it once the program is gone.
TEST(KillOnClose, WithoutACgroupSigkilledProgramLeavesNoChild) {
  sigkilled_host_leaves_no_child({"PELLOW_MARSK_NO_CGROUP=1"});
}

namespace {

struct Stat {
  pid_t pid, ppid;
  char state;
};

std::vector<Stat> all_processes() {
  std::vector<Stat> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto rp = line.rfind(')');
    if (rp == std::string::npos || rp + 4 > line.size()) continue;
    out.push_back({std::atoi(e->d_name), static_cast<pid_t>(std::atol(line.c_str() + rp + 4)), line[rp + 2]});
  }
  if (d) ::closedir(d);
  return out;
}

// Everything below `roots` now, zombies included.
std::vector<Stat> below(const std::vector<pid_t>& roots) {
  auto all = all_processes();
  std::vector<Stat> out;
  std::vector<pid_t> todo(roots);
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (const auto& s : all)
      if (s.ppid == p) {
        out.push_back(s);
        todo.push_back(s.pid);
      }
  }
  return out;
}

// The host program, as an ordinary user where we are root, without a cgroup, with the shapes
// (or another of its modes).
struct ShapesHost {
  TempEnv env;
  fs::path project = env.dir.path / "proj";
  pid_t pid = -1;
  pid_t guardian = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;

  explicit ShapesHost(const char* mode = "shapes") {
    fs::create_directories(project);
    std::vector<std::string> args;
    if (::geteuid() == 0) {
      // The host runs as nobody: it must own the scratch folder it writes in.
      for (const auto& e : fs::recursive_directory_iterator(env.dir.path))
        EXPECT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
      EXPECT_EQ(::lchown(env.dir.path.c_str(), 65534, 65534), 0) << env.dir.path;
      args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    args.insert(args.end(), {PM_PROC_HOST, project.string(), mode});
    int to[2], from[2];
    EXPECT_EQ(::pipe(to), 0);
    EXPECT_EQ(::pipe(from), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars{"PELLOW_MARSK_NO_CGROUP=1"};
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    in = ::fdopen(to[1], "w");
    out = ::fdopen(from[0], "r");
  }
  ~ShapesHost() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (in) std::fclose(in);
    if (out) std::fclose(out);
  }
  std::string line() {
    char buf[512];
    return std::fgets(buf, sizeof buf, out) ? std::string(buf) : std::string();
  }
  void say(const char* word) {
    std::fputs(word, in);
    std::fputs("\n", in);
    std::fflush(in);
  }
  // "ready": the guardian's number; the shapes' own pid files written.
  std::vector<pid_t> ready() {
    auto l = line();
    EXPECT_EQ(l.rfind("ready - ", 0), 0u) << l;
    guardian = static_cast<pid_t>(std::atol(l.c_str() + 8));
    return read_pids(project, {"envi.pid", "ren.pid", "term.pid"});
  }
};

}  // namespace

// Where no cgroup can be had, the guardian holds every shape a service can take: each one runs
// below it, none is left a zombie, a stop ends all of a service and the program's SIGKILL ends
// everything. Run as an ordinary user, as on a desktop.
TEST(KillOnClose, WithoutACgroupTheGuardianHoldsEveryShape) {
  ShapesHost host;
  auto pids = host.ready();
  ASSERT_EQ(pids.size(), 3u);
  ASSERT_GT(host.guardian, 0);
  // The detached ones came back below the guardian, whatever they did (a parent's exit that
  // hands one back may still be on its way on a busy machine).
  std::vector<Stat> held;
  auto holds = [&](pid_t p) {
    return std::any_of(held.begin(), held.end(), [&](const Stat& s) { return s.pid == p; });
  };
  eventually([&] {
    held = below({host.guardian});
    return std::all_of(pids.begin(), pids.end(), holds);
  });
  for (pid_t p : pids) {
    EXPECT_TRUE(proc::process_alive(p)) << p;
    EXPECT_TRUE(holds(p)) << p;
  }
  std::size_t most_zombies = 0;
  for (int i = 0; i < 30; ++i) {
    std::size_t z = 0;
    for (const auto& s : below({host.guardian, host.pid})) z += s.state == 'Z';
    most_zombies = std::max(most_zombies, z);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(most_zombies, 5u);

  // A stop leaves nothing: every service's keeper goes with what it held.
  held = below({host.guardian});
  host.say("stop");
  EXPECT_EQ(host.line(), "stopped\n");
  for (pid_t p : pids) EXPECT_FALSE(proc::process_alive(p)) << p;
  EXPECT_TRUE(eventually([&] { return below({host.guardian}).empty(); }));
  for (const auto& s : held) EXPECT_FALSE(proc::process_alive(s.pid)) << s.pid;

  // The program's SIGKILL leaves nothing either, the guardian included.
  host.say("start");
  pids = host.ready();
  ASSERT_EQ(pids.size(), 3u);
  // Four keepers, their shells and the detached ones: on a busy machine the last of them may
  // still be on its way when the pid files are there.
  ASSERT_TRUE(eventually([&] { return (held = below({host.guardian})).size() >= 8u; })) << held.size();
  ::kill(host.pid, SIGKILL);
  ::waitpid(host.pid, nullptr, 0);
  host.pid = -1;
  EXPECT_TRUE(eventually([&] {
    for (const auto& s : held)
      if (proc::process_alive(s.pid)) return false;
    return !proc::process_alive(host.guardian);
  }));
  for (const auto& s : held) EXPECT_FALSE(proc::process_alive(s.pid)) << s.pid;
}

// The program's own end, and a SIGTERM it does not handle, leave nothing either.
TEST(KillOnClose, WithoutACgroupAQuitOrASigtermLeavesNothing) {
  for (const char* how : {"quit", "SIGTERM"}) {
    SCOPED_TRACE(how);
    ShapesHost host;
    ASSERT_EQ(host.ready().size(), 3u);
    std::vector<Stat> held;
    ASSERT_TRUE(eventually([&] { return (held = below({host.guardian})).size() >= 8u; })) << held.size();
    if (std::string(how) == "quit")
      host.say("quit");
    else
      ::kill(host.pid, SIGTERM);
    int status = 0;
    ::waitpid(host.pid, &status, 0);
    host.pid = -1;
    EXPECT_TRUE(eventually([&] {
      for (const auto& s : held)
        if (proc::process_alive(s.pid)) return false;
      return !proc::process_alive(host.guardian);
    }));
    for (const auto& s : held) EXPECT_FALSE(proc::process_alive(s.pid)) << s.pid;
  }
}

// A guardian killed from outside: what its keepers hold still stops, and new starts still run
// (the log says it was replaced).
TEST(KillOnClose, WithoutACgroupAGuardianKilledFromOutsideLeavesServicesWorking) {
  if (!also_without_cgroup()) return;
  Harness h;
  TestProject p(h);
  json a = svc("a", "sleep 300 & echo $! > a.pid; wait");
  ASSERT_EQ(p.start(a), R"({"outcome":"started"})");
  auto pids = read_pids(p.root, {"a.pid"});
  ASSERT_EQ(pids.size(), 1u);
  pid_t guardian = job_state().guardian_pid;
  ::kill(guardian, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !proc::process_alive(guardian); }));
  json b = svc("b", "echo b ran");
  ASSERT_EQ(p.start(b), R"({"outcome":"started"})");
  ASSERT_TRUE(p.ended(b));
  EXPECT_EQ(p.logs_of("b").front(), "b ran");
  EXPECT_NE(h.log_text().find("[jobs] garde disparu"), std::string::npos);
  p.stop("a");
  EXPECT_TRUE(none_alive(pids));
}

namespace {

std::string proc_text(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

bool none_left(const std::vector<Stat>& held, pid_t guardian) {
  for (const auto& s : held)
    if (proc::process_alive(s.pid)) return false;
  return !proc::process_alive(guardian);
}

}  // namespace

// The guardian killed from outside is reaped and replaced at once, under a name that says what
// it is; the keepers it left still answer. Then a restart of the services and the program's
// SIGKILL, its own end, or a SIGKILL straight away: nothing of the old or new ones survives.
TEST(KillOnClose, WithoutACgroupAKilledGuardianIsReplacedAndNothingEscapes) {
  for (std::string how : {"restart, SIGKILL", "restart, quit", "SIGKILL"}) {
    SCOPED_TRACE(how);
    ShapesHost host;
    ASSERT_EQ(host.ready().size(), 3u);
    const pid_t old = host.guardian;
    EXPECT_NE(proc_text(old, "cmdline").find("pellow-marsk: guardian of its services"), std::string::npos);
    std::vector<Stat> held;
    ASSERT_TRUE(eventually([&] { return (held = below({old})).size() >= 8u; })) << held.size();
    ::kill(old, SIGKILL);
    pid_t now = -1;
    ASSERT_TRUE(eventually([&] {
      host.say("guardian");
      now = static_cast<pid_t>(std::atol(host.line().c_str()));
      return now > 0 && now != old;
    }));
    EXPECT_TRUE(proc::process_alive(now));
    EXPECT_EQ(proc_text(now, "comm"), "pm-guardian\n");
    // Reaped: no zombie of it is left below the program.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(old)); }));
    if (how != "SIGKILL") {
      host.say("stop");
      EXPECT_EQ(host.line(), "stopped\n");
      EXPECT_TRUE(eventually([&] { return none_left(held, old); }));
      host.say("start");
      auto pids = host.ready();
      ASSERT_EQ(pids.size(), 3u);
      EXPECT_EQ(host.guardian, now);
      auto again = below({now});
      for (pid_t p : pids)
        EXPECT_TRUE(std::any_of(again.begin(), again.end(), [&](const Stat& s) { return s.pid == p; })) << p;
      held.insert(held.end(), again.begin(), again.end());
    }
    if (how == "restart, quit")
      host.say("quit");
    else
      ::kill(host.pid, SIGKILL);
    ::waitpid(host.pid, nullptr, 0);
    host.pid = -1;
    EXPECT_TRUE(eventually([&] { return none_left(held, now); }));
    for (const auto& s : held) EXPECT_FALSE(proc::process_alive(s.pid)) << s.pid;
  }
}

// Keepers killed from outside, all at once: their processes are found again, the rows say they
// run without their keeper (never ended), and a stop, the program's end or its SIGKILL ends them.
TEST(KillOnClose, WithoutACgroupKilledKeepersLetNothingGo) {
  for (std::string how : {"stop, quit", "quit", "SIGKILL"}) {
    SCOPED_TRACE(how);
    ShapesHost host;
    auto pids = host.ready();
    ASSERT_EQ(pids.size(), 3u);
    host.say("status");
    ASSERT_EQ(host.line(), "status r- r- r- r-\n");
    auto held = below({host.guardian});
    std::vector<pid_t> keepers;
    for (const auto& s : held)
      if (proc_text(s.pid, "comm") == "pm-keeper\n") {
        keepers.push_back(s.pid);
        EXPECT_NE(proc_text(s.pid, "cmdline").find("pellow-marsk: keeper of service shape"), std::string::npos);
      }
    ASSERT_EQ(keepers.size(), 4u);
    for (pid_t k : keepers) ::kill(k, SIGKILL);
    EXPECT_TRUE(eventually([&] {
      host.say("status");
      return host.line() == "status rl rl rl rl\n";
    }));
    for (pid_t p : pids) EXPECT_TRUE(proc::process_alive(p)) << p;
    if (how == "stop, quit") {
      host.say("stop");
      EXPECT_EQ(host.line(), "stopped\n");
      for (const auto& s : held) {
        if (std::find(keepers.begin(), keepers.end(), s.pid) == keepers.end()) {
          EXPECT_FALSE(proc::process_alive(s.pid)) << s.pid;
        }
      }
      host.say("status");
      EXPECT_EQ(host.line(), "status -- -- -- --\n");
    }
    if (how == "SIGKILL")
      ::kill(host.pid, SIGKILL);
    else
      host.say("quit");
    pid_t guardian = host.guardian;
    ::waitpid(host.pid, nullptr, 0);
    host.pid = -1;
    EXPECT_TRUE(eventually([&] { return none_left(held, guardian); }));
    for (const auto& s : held) EXPECT_FALSE(proc::process_alive(s.pid)) << s.pid;
  }
}

namespace {

// A process of nobody's (leading a group and a session of its own, as a daemon does) given the
// number `want`, or -1 where we cannot choose numbers (not root) or another process took it.
pid_t take_number(pid_t want) {
  if (::geteuid() != 0) return -1;
  std::string setpriv = "/usr/bin/setpriv", uid = "--reuid=65534", gid = "--regid=65534", groups = "--clear-groups",
              end = "--", setsid = "setsid", sleep = "sleep", secs = "300";
  char* argv[] = {setpriv.data(), uid.data(),   gid.data(),  groups.data(), end.data(),
                  setsid.data(),  sleep.data(), secs.data(), nullptr};
  for (int i = 0; i < 200; ++i) {
    {
      std::ofstream next("/proc/sys/kernel/ns_last_pid");
      next << want - 1 << std::flush;
      if (!next) return -1;
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
    if (pid == want) return pid;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return -1;
}

}  // namespace

// A child its owner reaped without a word (as an agent's end does when nothing is left of its
// group) is forgotten once its number is free: the process that gets the number next, a daemon
// of the same user say, outlives the program's end.
TEST(KillOnClose, AReapedChildsNumberIsNotEndedWithTheProgram) {
  ShapesHost host("reaped");
  auto l = host.line();
  ASSERT_EQ(l.rfind("ready ", 0), 0u) << l;
  std::istringstream words(l.substr(6));
  pid_t child = -1, guardian = -1;
  words >> child >> guardian;
  ASSERT_GT(child, 0);
  ASSERT_TRUE(eventually(
      [&] {
        host.say("tracked");
        return host.line() == "0\n";
      },
      30000));
  pid_t other = take_number(child);
  if (other < 0) GTEST_SKIP() << "the number " << child << " could not be given to another process";
  ::kill(host.pid, SIGKILL);
  ::waitpid(host.pid, nullptr, 0);
  host.pid = -1;
  EXPECT_TRUE(eventually([&] { return !proc::process_alive(guardian); }, 30000));
  EXPECT_TRUE(proc::process_alive(other));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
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
