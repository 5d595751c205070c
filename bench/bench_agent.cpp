// The agent client's reader and start, each figure beside its floor, in one run.
//
//   notifications: a minimal agent (acp_agent.cjs) floods 100,000 message chunks through the
//                  client's reader to the event sink (each payload serialised, as the window
//                  shell does); chunks per second from the first to the last. Then 1,000 chunks
//                  one per millisecond: the time from the agent's write to the sink, p50 and p99.
//                  Floor: the same agent's lines read by a bare line reader and dropped.
//   start:         `acp_start` (launch, `initialize`, `session/new`, the registry write) of a
//                  new conversation, median of 50. Floor: Node running an empty script.
//
// Run: build/bench/bench_agent (Node needed)

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "agent_fixture.hpp"
#include "core/log.hpp"
#include "platform/process.hpp"

using namespace pm;
using namespace pm::test;

namespace {

const fs::path kBenchDir = fs::path(__FILE__).parent_path();
using Clock = std::chrono::steady_clock;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The stamp in a chunk line or payload text: the milliseconds the agent wrote it.
double stamp_of(std::string_view text) { return std::strtod(std::string(text).c_str(), nullptr); }

// An event sink that serialises every payload, as the window shell does, and keeps the time
// each chunk reached it.
struct SinkShell : Shell {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Clock::time_point> seen;  // each chunk's arrival
  std::vector<double> latency_ms;       // from the agent's write to here
  int turn_ends = 0;
  std::size_t bytes = 0;

  bool window_exists(const std::string&) override { return true; }
  bool focus_window(const std::string&) override { return true; }
  Result<void> create_window(const WindowSpec&) override { return {}; }
  Result<void> emit(const std::string*, const std::string& event, const ojson& payload) override {
    std::string text = payload.dump();
    auto now = Clock::now();
    double wall = wall_ms();
    std::lock_guard lock(m);
    bytes += text.size();
    if (event == "acp://notification") {
      const auto& t = payload["params"]["update"]["content"]["text"].get_ref<const std::string&>();
      seen.push_back(now);
      latency_ms.push_back(wall - stamp_of(t));
    } else if (event == "acp://turn-end") {
      ++turn_ends;
      cv.notify_all();
    }
    return {};
  }
  void reset() {
    std::lock_guard lock(m);
    seen.clear();
    latency_ms.clear();
  }
  void wait_turn_end(int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return turn_ends >= n; });
  }
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Drained {
  double per_second = 0;
  std::vector<double> latency_ms;
};

// The floor: the agent's lines read and dropped.
Drained drain(const std::string& what, std::size_t n) {
  proc::SpawnSpec spec;
  spec.program = "node";
  spec.argv = {"node", (kBenchDir / "acp_agent.cjs").string()};
  spec.env_set = {{"PM_BENCH_DRAIN", what}};
  spec.err = proc::Output::Null;
  auto child = proc::spawn(spec);
  if (!child.ok()) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    std::exit(1);
  }
  Drained out;
  proc::LineReader reader(child->out.release(), 8192, 256u << 20);
  std::string line;
  Clock::time_point first, last;
  std::size_t count = 0;
  while (reader.next(line)) {
    last = Clock::now();
    if (count++ == 0) first = last;
    auto at = line.find("\"text\":\"");
    if (at != std::string::npos) out.latency_ms.push_back(wall_ms() - stamp_of(std::string_view(line).substr(at + 8)));
  }
  proc::wait_child(child->pid);
  if (count != n) std::fprintf(stderr, "drained %zu lines of %zu\n", count, n);
  out.per_second = static_cast<double>(count - 1) / std::chrono::duration<double>(last - first).count();
  return out;
}

double median(std::vector<double> v) { return pct(std::move(v), 0.5); }

// The agent alone: launched on bare pipes, `initialize` and `session/new` written and both
// replies read; milliseconds up to the second reply.
double raw_handshake() {
  proc::SpawnSpec spec;
  spec.program = "node";
  spec.argv = {"node", (kBenchDir / "acp_agent.cjs").string()};
  spec.in = proc::Input::Pipe;
  spec.err = proc::Output::Null;
  auto t0 = Clock::now();
  auto child = proc::spawn(spec);
  if (!child.ok()) return -1;
  (void)proc::write_pipe(child->in,
                         R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":1}})"
                         "\n"
                         R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/","mcpServers":[]}})"
                         "\n");
  proc::LineReader reader(child->out.release());
  std::string line;
  reader.next(line);
  reader.next(line);
  auto t1 = Clock::now();
  (void)child->in.close();
  proc::wait_child(child->pid);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main() {
  log::set_stdout(false);
  AgentFixture f;
  EnvOverride no_log("PM_AGENT_LOG", nullptr);
  write_file(adapter_script_under(*f.h().app->resource_folder()),
             "require(" + json((kBenchDir / "acp_agent.cjs").string()).dump() + ");\n");
  auto s = f.state().settings();
  s.turn_wait = std::chrono::minutes(5);
  f.state().set_settings(s);
  SinkShell sink;
  f.h().app->set_shell(&sink);
  if (auto r = f.start(); !r.ok()) {
    std::fprintf(stderr, "start: %s\n", r.error().c_str());
    return 1;
  }

  // Notifications, flooded.
  const std::size_t kFlood = 100'000;
  int turns = 0;
  auto client_run = [&](const std::string& prompt) {
    sink.reset();
    if (auto r = f.prompt(prompt); !r.ok()) {
      std::fprintf(stderr, "prompt: %s\n", r.error().c_str());
      std::exit(1);
    }
    sink.wait_turn_end(++turns);
    std::lock_guard lock(sink.m);
    return sink.seen.size() > 1 ? static_cast<double>(sink.seen.size() - 1) /
                                      std::chrono::duration<double>(sink.seen.back() - sink.seen.front()).count()
                                : 0.0;
  };
  client_run("flood 1000");  // warm-up
  double client_rate = client_run("flood " + std::to_string(kFlood));
  std::size_t got = sink.seen.size();
  Drained floor = drain(std::to_string(kFlood), kFlood);
  std::printf(
      "notifications, flood of %zu: client %.0f/s (%zu reached the sink), floor (lines drained, dropped) %.0f/s\n",
      kFlood, client_rate, got, floor.per_second);

  // Notifications, paced: the time each one takes from the agent to the sink.
  client_run("paced 1000 1");
  std::vector<double> client_lat;
  {
    std::lock_guard lock(sink.m);
    client_lat = sink.latency_ms;
  }
  Drained paced = drain("1000 1", 1000);
  std::printf(
      "notification latency, 1,000 at 1 ms: client p50 %.3f ms p99 %.3f ms; floor p50 %.3f ms p99 %.3f ms;"
      " added p50 %.3f ms p99 %.3f ms\n",
      pct(client_lat, 0.5), pct(client_lat, 0.99), pct(paced.latency_ms, 0.5), pct(paced.latency_ms, 0.99),
      pct(client_lat, 0.5) - pct(paced.latency_ms, 0.5), pct(client_lat, 0.99) - pct(paced.latency_ms, 0.99));

  // A whole start, median of 50, beside Node running an empty script.
  fs::path empty = f.h().env.dir.path / "empty.js";
  write_file(empty, "");
  std::vector<double> starts, nodes, raws;
  for (int i = 0; i < 55; ++i) {
    auto t0 = Clock::now();
    auto r = f.start("b" + std::to_string(i), "conversation");
    auto t1 = Clock::now();
    if (!r.ok()) {
      std::fprintf(stderr, "start: %s\n", r.error().c_str());
      return 1;
    }
    (void)f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "b" + std::to_string(i)}});
    proc::SpawnSpec spec;
    spec.program = "node";
    spec.argv = {"node", empty.string()};
    spec.out = proc::Output::Null;
    spec.err = proc::Output::Null;
    auto t2 = Clock::now();
    auto n = proc::spawn(spec);
    if (n.ok()) proc::wait_child(n->pid);
    auto t3 = Clock::now();
    double raw = raw_handshake();
    if (i < 5) continue;  // warm-up
    raws.push_back(raw);
    starts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    nodes.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  std::printf(
      "whole start, median of 50: client %.1f ms, floor (Node running an empty script) %.1f ms, added %.1f ms\n",
      median(starts), median(nodes), median(starts) - median(nodes));
  std::printf("  beside: the same agent's launch and handshake on bare pipes %.1f ms\n", median(raws));
  acp::shutdown_all_agents(f.state());
  f.h().app->set_shell(&f.h().shell);
  return 0;
}
