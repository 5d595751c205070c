// Memory after large message chunks from the agent.
//
//   A scripted agent sends one message chunk of 20 MB, then one of 100 MB, each in a turn of its
//   own; after each turn the events are dropped (the window shell drops its scripts once run)
//   and the resident memory is read 1 s later. Floor: the resident memory with the agent started,
//   before the first chunk. Run once with the program's allocator setting (large blocks mapped on
//   their own, as main() sets it) and once with glibc's default (--default-allocator).
//
// Run: build/bench/bench_agent_chunks [--default-allocator] (Node needed)

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "agent_fixture.hpp"
#include "core/log.hpp"
#include "platform/resources.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  bool program_allocator = !(argc > 1 && std::string(argv[1]) == "--default-allocator");
  if (program_allocator) map_large_blocks();
  log::set_stdout(false);
  AgentFixture f;
  if (!f.start().ok()) {
    std::fprintf(stderr, "the agent did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double floor = rss_mb();
  std::printf("allocator: %s\nfloor (agent started, idle): %.0f MB\n",
              program_allocator ? "large blocks mapped" : "glibc default", floor);
  for (int mb : {20, 100}) {
    f.h().shell.clear_events();
    auto r = f.prompt("@chunks 1 " + std::to_string(mb << 20) + " 0 paragraph");
    if (!r.ok() || !f.h().shell.wait_for_event("acp://turn-end", 60000)) {
      std::fprintf(stderr, "the %d MB turn did not end: %s\n", mb, r.ok() ? "" : r.error().c_str());
      return 1;
    }
    f.h().shell.clear_events();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("after a %d MB chunk: %.0f MB (+%.0f over the floor)\n", mb, rss_mb(), rss_mb() - floor);
  }
  return 0;
}
