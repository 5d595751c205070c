// Dispatcher and registry costs: one small synchronous command through the dispatcher
// (decode, route, answer), and loading, listing and saving a registry of 10,000 projects.
#include <benchmark/benchmark.h>

#include <future>

#include "core/log.hpp"
#include "harness.hpp"
#include "lib.hpp"
#include "projects/projects.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Builds the registry text for `n` projects. Odd entries lie under `existing`, even ones under
// /nowhere. Names count down while creation times count up: with n = 10000, entry 3 is p3 under
// `existing`, named "Projet 9997", created at 1700000000003.
std::string registry_of(int n, const fs::path& existing) {
  ojson root = ojson::object();
  root["projects"] = ojson::array();
  for (int i = 0; i < n; ++i) {
    Project p;
    p.path = (i % 2 ? existing / ("p" + std::to_string(i)) : fs::path("/nowhere/p" + std::to_string(i))).string();
    // The path must be set first: the id is derived from it, and the accent below from the id.
    p.id = project_id_for(p.path);
    p.name = "Projet " + std::to_string(n - i);
    p.created_at = 1700000000000 + i;
    // Every third entry has no last-opened time, and the others repeat with period 97, so entries
    // 1 and 98 tie.
    if (i % 3) p.last_opened_at = 1700000000000 + (i % 97);
    p.accent = accent_for(p.id);
    root["projects"].push_back(project_to_json(p));
  }
  return *to_pretty(root);
}

// state.range(0): 1 looks up a registered project (its folder is tested on disk), 0 an unknown id.
void BM_SmallSyncCommand(benchmark::State& state) {
  Harness h;
  TempDir d;
  auto id = h.add_project(d.path / "site");
  // Replaced only after the project is registered, so both variants search the same registry.
  if (state.range(0) == 0) id = "0000000000000000";
  Call c;
  c.command = "get_project";
  c.payload = json{{"id", id}};
  std::string out;
  // The loop reads `out` as soon as `invoke_handler` returns, which relies on the command
  // answering synchronously.
  c.reply = [&](Result<ojson> r) { out = to_compact(*r); };
  const auto& table = command_table();
  for (auto _ : state) {
    // The call is moved into the dispatcher, so each pass needs its own copy; the copying is part
    // of the measured time.
    Call call = c;
    invoke_handler(table, h.app, std::move(call));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SmallSyncCommand)->Arg(0)->Arg(1);

// The floor beside it: the same lookup and serialisation without the dispatcher.
void BM_SmallSyncCommandFloor(benchmark::State& state) {
  Harness h;
  TempDir d;
  auto id = h.add_project(d.path / "site");
  if (state.range(0) == 0) id = "0000000000000000";
  for (auto _ : state) {
    auto p = find_project(h.store(), id);
    auto out = p ? to_compact(project_to_json(*p)) : std::string("null");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SmallSyncCommandFloor)->Arg(0)->Arg(1);

// Creates the 5,000 odd-numbered folders, matching the odd entries of `registry_of`. `h` is
// declared after `d` and so destroyed first, while the folder still exists.
struct Registry10k {
  TempDir d;
  std::unique_ptr<Harness> h;
  Registry10k() {
    for (int i = 1; i < 10000; i += 2) fs::create_directories(d.path / ("p" + std::to_string(i)));
    auto text = registry_of(10000, d.path);
    h = std::make_unique<Harness>([&](const fs::path& config) { write_file(config / "projects.json", text); });
  }
};

void BM_Registry10kLoad(benchmark::State& state) {
  Registry10k r;
  for (auto _ : state) {
    // The store dies at the end of each pass, so freeing it is timed as well.
    auto store = load_projects_store(*r.h->app);
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_Registry10kLoad)->Unit(benchmark::kMillisecond);

void BM_Registry10kList(benchmark::State& state) {
  Registry10k r;
  for (auto _ : state) {
    auto list = r.h->call("list_projects");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Registry10kList)->Unit(benchmark::kMillisecond);

void BM_Registry10kSave(benchmark::State& state) {
  Registry10k r;
  auto& s = r.h->store();
  for (auto _ : state) {
    // The save runs with the store's mutex held, taken anew in each pass.
    std::lock_guard lock(s.m);
    auto saved = save_projects_store(s);
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_Registry10kSave)->Unit(benchmark::kMillisecond);

// Floor for load and save: reading and writing the same bytes, no JSON.
void BM_Registry10kReadFloor(benchmark::State& state) {
  Registry10k r;
  auto file = r.h->config_dir() / "projects.json";
  for (auto _ : state) {
    auto bytes = read_file(file);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_Registry10kReadFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Keeps log lines out of the results, which the benchmark library prints to standard output.
  log::set_stdout(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
