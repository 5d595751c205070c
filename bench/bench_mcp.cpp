// The MCP server under load, each figure beside its reference, in one run.
//
//   latency: one Node client on a kept-alive loopback connection calls `services_list` (5
//            declared services, 2 running and listening) 10,000 times after a warm-up; p50 and
//            p99. Beside it, the same client against a minimal server on the official SDK's
//            server side (stateless, JSON answers) whose `services_list` answers a text of the
//            same length.
//   load:    64 sessions call in a loop for 10 s while 32 `ask` calls are held: calls per second
//            and p99, for `services_list` and for `ping`.
//
// Run: build/bench/bench_mcp (Node and tests/peers' packages needed)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "mcp_util.hpp"
#include "proc_util.hpp"
#include "processes/services.hpp"

using namespace pm;
using namespace pm::test;

namespace {

const fs::path kBenchDir = fs::path(__FILE__).parent_path();

// Starts the bench script; its last JSON line comes from `finish`.
struct NodeRun {
  proc::Spawned child;
  bool ok = false;
  std::string error;
};

NodeRun start_node(const std::string& args) {
  auto spec = proc::shell_command("exec node mcp_bench.mjs " + args + " 2>&1");
  spec.cwd = kBenchDir;
  spec.err = proc::Output::Null;
  auto s = proc::spawn(spec);
  if (!s.ok()) return NodeRun{{}, false, s.error()};
  return NodeRun{std::move(*s), true, {}};
}

json finish(NodeRun run) {
  if (!run.ok) return json{{"error", run.error}};
  std::string line, last, all;
  {
    proc::LineReader reader(run.child.out.release());
    while (reader.next(line)) {
      all += line + "\n";
      if (!line.empty() && line.front() == '{') last = line;
    }
  }
  proc::wait_child(run.child.pid);
  auto v = json::parse(last, nullptr, false);
  return v.is_discarded() ? json{{"error", all}} : v;
}

json node(const std::string& args) { return finish(start_node(args)); }

std::string tool_text(std::uint16_t port, const std::string& path, const std::string& tool) {
  auto r = post(port, path, json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}}}}.dump());
  return json::parse(r.body)["result"]["content"][0]["text"];
}

}  // namespace

int main() {
  Harness h;
  TestProject p{h};
  const std::string listener =
      "exec node -e \"require('http').createServer((q,s)=>s.end('ok')).listen(0,'127.0.0.1',function(){"
      "console.log('ready on http://localhost:'+this.address().port)})\"";
  json services = json::array({svc("web", listener, {{"name", "Web"}}), svc("api", listener, {{"name", "API"}}),
                               svc("db", "sleep 1000", {{"name", "Base"}, {"port", 5432}}),
                               svc("build", "make", {{"name", "Build"}, {"kind", "build"}}),
                               svc("test", "make test", {{"name", "Tests"}, {"kind", "check"}})});
  if (h.text("services_write", {{"projectId", p.id}, {"services", services}}) != "null") return 1;
  auto server = h.app->state<McpServer>();
  const auto port = server->port;
  const auto url = register_agent_session(*server, p.id, "bench");
  const auto path = url_path(url);
  for (auto id : {"web", "api"}) {
    auto r = post(port, path,
                  json{{"id", 1},
                       {"method", "tools/call"},
                       {"params", {{"name", "service_start"}, {"arguments", {{"id", id}, {"wait", true}}}}}}
                      .dump());
    std::printf("start %s: %s\n", id, json::parse(r.body)["result"]["content"][0]["text"].get<std::string>().c_str());
  }
  const auto text = tool_text(port, path, "services_list");
  {  // the tool's own floor: the services file, and the statuses with their port probes
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) (void)load_services(h.store(), p.id);
    auto t1 = std::chrono::steady_clock::now();
    auto list = load_services(h.store(), p.id).value();
    for (int i = 0; i < 2000; ++i) (void)service_statuses(*h.app->state<Supervisor>(), p.id, list);
    auto t2 = std::chrono::steady_clock::now();
    std::printf("floor, in process: load_services %.3f ms, service_statuses (2 port probes) %.3f ms\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count() / 2000,
                std::chrono::duration<double, std::milli>(t2 - t1).count() / 2000);
  }

  auto ours = node("latency " + url + " 10000 1000");
  auto floor = node("latency " + url + " 10000 1000 ping");
  std::printf("services_list, keep-alive, 10,000 calls (text %zu bytes)\n", text.size());
  std::printf("  pellow-marsk:          p50 %.3f ms  p99 %.3f ms   (target p50 <= 0.3, p99 <= 1)\n",
              ours.value("p50", -1.0), ours.value("p99", -1.0));
  std::printf("  floor, ping:           p50 %.3f ms  p99 %.3f ms\n", floor.value("p50", -1.0),
              floor.value("p99", -1.0));

  {  // the endpoint alone: a C++ client, ping on one kept-alive connection
    RawConn c(port);
    std::vector<double> times;
    const auto ping = http_request("POST", path, port, R"({"id":1,"method":"ping"})");
    for (int i = 0; i < 11000; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      c.send(ping);
      auto r = c.read_reply();
      if (r.status != 200) break;
      if (i >= 1000)
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    if (!times.empty())
      std::printf("  floor, ping, C++ client: p50 %.3f ms  p99 %.3f ms\n", times[times.size() / 2],
                  times[times.size() * 99 / 100]);
  }

  // The reference server, a separate Node process.
  {
    auto spec = proc::shell_command("exec node mcp_bench.mjs serve " + std::to_string(text.size()));
    spec.cwd = kBenchDir;
    spec.err = proc::Output::Null;
    auto s = proc::spawn(spec);
    if (s.ok()) {
      proc::LineReader reader(s->out.release());
      std::string line;
      if (reader.next(line) && line.rfind("port ", 0) == 0) {
        auto ref = node("latency http://127.0.0.1:" + line.substr(5) + "/mcp 10000 1000");
        std::printf("  SDK reference server:  p50 %.3f ms  p99 %.3f ms\n", ref.value("p50", -1.0),
                    ref.value("p99", -1.0));
      }
      proc::kill_process_tree(s->pid);
      proc::wait_child(s->pid);
    }
  }

  // 32 questions held open for the whole load.
  std::vector<std::unique_ptr<RawConn>> asks;
  for (int i = 0; i < 32; ++i) {
    auto session = url_path(register_agent_session(*server, p.id, "ask" + std::to_string(i)));
    asks.push_back(std::make_unique<RawConn>(port));
    asks.back()->send(http_request(
        "POST", session, port,
        json{{"id", i}, {"method", "tools/call"}, {"params", {{"name", "ask"}, {"arguments", {{"question", "Q"}}}}}}
            .dump()));
  }
  eventually([&] {
    std::lock_guard lock(server->asks_m);
    return server->pending_asks.size() == 32;
  });
  // Four client processes of 16 sessions each, so that one Node event loop is not the limit.
  std::vector<std::string> urls(4);
  for (int i = 0; i < 64; ++i) urls[i % 4] += " " + register_agent_session(*server, p.id, "load" + std::to_string(i));
  std::printf("64 sessions (4 client processes) for 10 s, 32 questions held\n");
  for (std::string what : {"services_list", "ping"}) {
    std::vector<NodeRun> runs;
    for (const auto& group : urls) runs.push_back(start_node("load 10 " + what + group));
    double per_second = 0, p99 = 0;
    for (auto& run : runs) {
      auto r = finish(std::move(run));
      per_second += r.value("perSecond", 0.0);
      p99 = std::max(p99, r.value("p99", -1.0));
    }
    std::printf("  %-14s %8.0f calls/s  p99 %.3f ms (the worst client's)\n", what.c_str(), per_second, p99);
  }
  for (std::uint64_t id = 1; id <= 32; ++id) ask_answer(*server, id, "fin", std::nullopt);
  for (auto& a : asks) a->read_reply();
  for (auto id : {"web", "api"}) stop_service(h.app, *h.app->state<Supervisor>(), p.id, id);
  return 0;
}
