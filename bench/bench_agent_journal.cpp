// The running turn's journal while a 2 MB answer streams, beside the same turn with the journal
// off (the floor), in one run.
//
//   A scripted agent streams 2 MB of Markdown in 400 chunks of 5 KB, 10 ms apart (about 4 s), in
//   a turn that no page holds (the back end stores it). For each run: the turn's wall time from
//   the prompt to its end, the process's CPU time over the turn, and with the journal on, its
//   writes: count, megabytes, time spent serialising and writing, each per second of the turn.
//   Median of 5 runs each, alternated.
//
// Run: build/bench/bench_agent_journal (Node needed)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "agent_fixture.hpp"
#include "core/log.hpp"

using namespace pm;
using namespace pm::test;

namespace {

using Clock = std::chrono::steady_clock;

double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double wall_s = 0, cpu_s = 0;
  double writes = 0, mb = 0, spent_ms = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::optional<Run> run(bool journal) {
  AgentFixture f;
  auto s = f.state().settings();
  s.journal = journal;
  s.turn_wait = std::chrono::milliseconds(120'000);
  f.state().set_settings(s);
  if (!f.start().ok()) return std::nullopt;
  f.h().shell.clear_events();
  double cpu0 = cpu_s();
  auto t0 = Clock::now();
  auto r = f.prompt("@chunks 400 5120 10");
  if (!r.ok() || !f.h().shell.wait_for_event("acp://turn-end", 120000)) return std::nullopt;
  Run out;
  out.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  out.cpu_s = cpu_s() - cpu0;
  if (journal) {
    std::lock_guard lock(f.state().m);
    for (const auto& [key, c] : f.state().connections)
      if (c->channel && c->channel->journal) {
        auto fig = c->channel->journal->figures();
        out.writes = static_cast<double>(fig.writes);
        out.mb = static_cast<double>(fig.bytes) / (1 << 20);
        out.spent_ms = std::chrono::duration<double, std::milli>(fig.spent).count();
      }
  }
  return out;
}

}  // namespace

int main() {
  log::set_stdout(false);
  std::vector<Run> on, off;
  for (int i = 0; i < 5; i++) {
    for (bool journal : {false, true}) {
      auto r = run(journal);
      if (!r) {
        std::fprintf(stderr, "the turn did not run\n");
        return 1;
      }
      (journal ? on : off).push_back(*r);
    }
  }
  auto med = [](const std::vector<Run>& v, double Run::*m) {
    std::vector<double> x;
    for (const auto& r : v) x.push_back(r.*m);
    return median(x);
  };
  std::printf("2 MB answer, 400 chunks of 5 KB 10 ms apart; median of 5\n");
  std::printf("journal off (floor): turn %.2f s, CPU %.2f s\n", med(off, &Run::wall_s), med(off, &Run::cpu_s));
  double wall = med(on, &Run::wall_s);
  std::printf("journal on:          turn %.2f s, CPU %.2f s\n", wall, med(on, &Run::cpu_s));
  std::printf("journal writes: %.0f (%.1f/s), %.1f MB (%.2f MB/s), %.1f ms spent (%.1f ms per second of turn)\n",
              med(on, &Run::writes), med(on, &Run::writes) / wall, med(on, &Run::mb), med(on, &Run::mb) / wall,
              med(on, &Run::spent_ms), med(on, &Run::spent_ms) / wall);
  return 0;
}
