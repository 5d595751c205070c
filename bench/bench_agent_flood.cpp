// Memory of the agent client through a flood of notifications, beside its floor, in one run.
//
//   flood: the scripted test agent writes 1,000,000 updates in one turn (message chunks and
//          tool calls, one after the other); each reaches an event sink that serialises its
//          payload, as the window shell does, and drops it. Resident memory before the turn (the floor), its peak
//          during the turn, and 1 s and 5 s after the turn's end.
//
// Run: build/bench/bench_agent_flood (Node needed)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent_fixture.hpp"
#include "core/log.hpp"

using namespace pm;
using namespace pm::test;

namespace {

double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

struct DropShell : Shell {
  std::mutex m;
  std::condition_variable cv;
  int turn_ends = 0;
  std::size_t bytes = 0;
  bool window_exists(const std::string&) override { return true; }
  bool focus_window(const std::string&) override { return true; }
  Result<void> create_window(const WindowSpec&) override { return {}; }
  Result<void> emit(const std::string*, const std::string& event, const ojson& payload) override {
    std::string text = payload.dump();
    std::lock_guard lock(m);
    bytes += text.size();
    if (event == "acp://turn-end") {
      ++turn_ends;
      cv.notify_all();
    }
    return {};
  }
  void wait_turn_end(int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return turn_ends >= n; });
  }
};

}  // namespace

int main() {
  log::set_stdout(std::getenv("PM_BENCH_LOG") != nullptr);
  AgentFixture f;
  EnvOverride no_log("PM_AGENT_LOG", nullptr);
  auto s = f.state().settings();
  s.turn_wait = std::chrono::minutes(10);
  f.state().set_settings(s);
  DropShell sink;
  f.h().app->set_shell(&sink);
  if (auto r = f.start(); !r.ok()) {
    std::fprintf(stderr, "start: %s\n", r.error().c_str());
    return 1;
  }
  int turns = 0;
  auto run = [&](std::size_t n) {
    if (auto r = f.prompt("@many " + std::to_string(n)); !r.ok()) {
      std::fprintf(stderr, "prompt: %s\n", r.error().c_str());
      std::exit(1);
    }
    sink.wait_turn_end(++turns);
  };
  run(1000);  // warm-up: the connection, the threads, the first buffers
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double floor = rss_mb();

  std::atomic<bool> sampling{true};
  double peak = floor;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, rss_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  const std::size_t kFlood = 1'000'000;
  run(kFlood);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double after1 = rss_mb();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  double after5 = rss_mb();
  sampling = false;
  sampler.join();
  std::printf(
      "flood of %zu notifications in %.1f s: resident memory floor (before) %.0f MB, peak %.0f MB (+%.0f), "
      "1 s after the turn %.0f MB (+%.0f), 5 s after %.0f MB (+%.0f)\n",
      kFlood, seconds, floor, peak, peak - floor, after1, after1 - floor, after5, after5 - floor);
  return 0;
}
