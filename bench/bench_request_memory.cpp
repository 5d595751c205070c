// Memory of large requests to the MCP server, beside the parse alone.
//
//   parse:  an 8 MiB body of small numbers read by the library's parser plus one copy (as the
//           server once did) and by the program's reader: peak resident memory of each.
//   server: one such request, then 16 at once over the loopback, then idle: peak resident
//           memory, the answers' statuses, and resident memory 1 s after. The clients are this
//           program run again as another process, so their own copies are not counted.
//
// Run: build/bench/bench_request_memory

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "mcp_util.hpp"
#include "proc_util.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Resident and peak resident memory, MB.
std::pair<double, double> rss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  double now = 0, peak = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) now = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024;
  }
  return {now, peak};
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string small_numbers(std::size_t size) {
  std::string s = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[)";
  while (s.size() < size - 16) s += "1,";
  return s + "1]}";
}

// The client side: `count` requests at once; prints the statuses.
int clients(std::uint16_t port, const std::string& path, int count) {
  const std::string body = small_numbers(kMcpBodyLimit);
  std::map<int, int> statuses;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&] {
      int status = post(port, path, body).status;
      std::lock_guard lock(m);
      ++statuses[status];
    });
  for (auto& t : threads) t.join();
  for (auto [status, n] : statuses) std::printf(" %d x%d", status, n);
  return 0;
}

std::string run_clients(std::uint16_t port, const std::string& path, int count) {
  std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --client " + std::to_string(port) + " " + path +
                        " " + std::to_string(count);
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--client")
    return clients(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], std::stoi(argv[4]));
  log::set_stdout(false);
  const std::string body = small_numbers(kMcpBodyLimit);
  std::printf("body: %.1f MB of small numbers\n", body.size() / 1048576.0);

  malloc_trim(0);
  auto [base, _] = rss();
  reset_peak();
  {
    json v = json::parse(body);
    json params = v["params"];  // the copy the server made
    std::printf("parse, library + copy:  peak +%.0f MB\n", rss().second - base);
  }
  malloc_trim(0);
  base = rss().first;
  reset_peak();
  {
    std::size_t estimate = 0;
    auto v = parse_json(body, ParseLimits{.keep_last_duplicate = true}, &estimate);
    std::printf("parse, program's reader: peak +%.0f MB (estimate of the value %.0f MB)\n", rss().second - base,
                estimate / 1048576.0);
  }
  malloc_trim(0);

  Harness h;
  TestProject p{h};
  auto server = h.app->state<McpServer>();
  const auto port = server->port;
  const auto path = url_path(register_agent_session(*server, p.id, "bench"));
  post(port, path, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  malloc_trim(0);
  base = rss().first;
  std::printf("server idle: %.0f MB\n", base);

  reset_peak();
  std::string one = run_clients(port, path, 1);
  std::printf("one request:    peak %.0f MB (+%.0f);%s\n", rss().second, rss().second - base, one.c_str());
  reset_peak();
  std::string many = run_clients(port, path, 16);
  std::printf("16 at once:     peak %.0f MB (+%.0f);%s\n", rss().second, rss().second - base, many.c_str());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("idle after 1 s: %.0f MB (floor: idle before, %.0f MB)\n", rss().first, base);
  return 0;
}
