// Output capture and start/stop cycles of the services supervisor, each beside its floor.
//
//   capture: a child prints 1,000,000 lines of 80 characters as fast as it can; we time the
//            supervisor reading them all (buffer, log file, port scan) against the same
//            child writing to /dev/null and through `cat` to /dev/null, and report the
//            growth of our peak memory.
//   cycles:  100 services started and stopped in a row (median per cycle), against starting
//            and reaping `sh -c true` directly.
//
// Run: build/bench/bench_services

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/log.hpp"
#include "lib.hpp"
#include "processes/services.hpp"
#include "projects/projects.hpp"

// Runs the application under a throwaway home directory and times two workloads: one service that
// floods its output, and a hundred services started and stopped in turn. CountingShell takes the
// place of the window shell, and its counter tells main when a flood round is over. The floors go
// through seconds_of_shell, which bypasses the supervisor. Memory comes from this process's own
// /proc status, so the children's is not counted.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct CountingShell : pm::Shell {
  // Atomic because main sleeps and polls it, so an increment that ends the wait comes from another
  // thread.
  std::atomic<int> ended{0};
  bool window_exists(const std::string&) override { return false; }
  bool focus_window(const std::string&) override { return false; }
  pm::Result<void> create_window(const pm::WindowSpec&) override { return {}; }
  pm::Result<void> emit(const std::string*, const std::string& event, const pm::ojson&) override {
    if (event == "service://ended") ++ended;
    return {};
  }
};

// `field` includes the colon. From "VmRSS:   20480 kB", stol skips the blanks and stops at " kB",
// giving 20480. A missing field gives -1.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

double seconds_of_shell(const std::string& cmd) {
  auto t0 = Clock::now();
  pid_t pid;
  const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  int st;
  waitpid(pid, &st, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sorts its own copy; the vector must not be empty. An even count gives the upper middle value:
// for 100 samples, index 50, the 51st smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/pm-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  // Set before resolve_folders() and before the first child is spawned, so both see directories
  // under the temporary root.
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    std::string d = root + "/" + var;
    pm::fs::create_directories(d);
    ::setenv(var, d.c_str(), 1);
  }
  pm::log::set_stdout(false);
  CountingShell shell;
  auto app = std::make_shared<pm::App>(pm::resolve_folders());
  app->set_shell(&shell);
  if (!pm::setup(app, pm::SetupHooks{}).ok()) return 1;
  auto store = app->state<pm::Store>();
  auto sup = app->state<pm::Supervisor>();
  std::string project = root + "/proj";
  pm::fs::create_directories(project);
  std::string id;
  {
    std::lock_guard lock(store->m);
    id = pm::add_project_folder(*store, project).id;
  }

  // A line is 80 characters plus a newline, so a round carries 81,000,000 bytes. The count must
  // equal kLines, by which the rates are computed.
  const std::string gen = "yes " + std::string(80, 'x') + " | head -n 1000000";
  const int kLines = 1000000;

  // Floors.
  double floor_null = 1e9, floor_cat = 1e9;
  for (int i = 0; i < 3; ++i) {
    // The redirection binds to `head`, the pipeline's last command, so this times producing the
    // lines; the `cat` variant adds one more pipe to cross.
    floor_null = std::min(floor_null, seconds_of_shell(gen + " > /dev/null"));
    floor_cat = std::min(floor_cat, seconds_of_shell(gen + " | cat > /dev/null"));
  }

  long rss0 = status_kb("VmRSS:"), hwm0 = status_kb("VmHWM:");
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    shell.ended = 0;
    pm::Service s;
    s.id = "flood";
    s.name = "flood";
    s.command = gen;
    auto t0 = Clock::now();
    auto r = pm::start_service(app, *store, *sup, id, s);
    if (!r.ok()) {
      std::fprintf(stderr, "start failed: %s\n", r.error().c_str());
      return 1;
    }
    while (shell.ended < 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  long rss1 = status_kb("VmRSS:"), hwm1 = status_kb("VmHWM:");
  auto lines = pm::service_logs(*sup, id, "flood");
  auto log_size = pm::fs::file_size(project + "/.pellow-marsk/logs/flood.log");

  std::printf("capture: %d lines of 80 chars\n", kLines);
  std::printf("  supervisor        %.3f s  %.2f M lines/s  (buffer %zu lines, log %ju bytes)\n", best,
              kLines / best / 1e6, lines.size(), static_cast<std::uintmax_t>(log_size));
  std::printf("  floor > /dev/null %.3f s  %.2f M lines/s\n", floor_null, kLines / floor_null / 1e6);
  std::printf("  floor | cat       %.3f s  %.2f M lines/s\n", floor_cat, kLines / floor_cat / 1e6);
  std::printf("  memory: peak grew %.1f MB over 3 rounds (RSS %.1f -> %.1f MB)\n", (hwm1 - hwm0) / 1024.0,
              rss0 / 1024.0, rss1 / 1024.0);

  // Start/stop cycles.
  std::vector<double> cycles, floors;
  for (int i = 0; i < 100; ++i) {
    pm::Service s;
    s.id = "svc" + std::to_string(i);
    s.name = s.id;
    // Outlives the cycle, so that stop_service has a running process to end.
    s.command = "sleep 30";
    auto t0 = Clock::now();
    if (!pm::start_service(app, *store, *sup, id, s).ok()) return 1;
    pm::stop_service(app, *sup, id, s.id);
    cycles.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  for (int i = 0; i < 100; ++i) floors.push_back(seconds_of_shell("true") * 1000);
  std::printf("start+stop: median %.2f ms per cycle over 100 services (floor: sh -c true spawned and reaped %.2f ms)\n",
              median(cycles), median(floors));

  // Shut the application down before deleting the folders it uses. With `ec`, a failed removal
  // does not throw.
  pm::on_exit(app);
  std::error_code ec;
  pm::fs::remove_all(root, ec);
  return 0;
}
