// The task board's reads, each beside its floor:
//
//   tasks_list: 2,000 task files listed through the command (read, parse, sort, the answer's
//               records), then also written out as the page receives it, against reading the
//               same files whole.
//   situation:  the brief of a project with 500 tasks (tasks enabled), 20 declared services
//               and 100 captures, with the services stopped and then running, against reading
//               the files the brief reads.
//
// Run: build/bench/bench_tasks

#include <benchmark/benchmark.h>

#include "harness.hpp"
#include "platform/files.hpp"
#include "processes/services.hpp"
#include "tasks/situation.hpp"
#include "tasks/task.hpp"

namespace {

using namespace pm;
using namespace pm::test;

// Everything is derived from `i`, so repeated runs work on the same data. The id's tail is 1000 +
// i, four digits up to i = 8999, so ids keep one width and their text order is their number order:
// i = 7 gives "20260101121007".
Task sample(int i) {
  Task t;
  t.id = "2026010112" + std::to_string(1000 + i);
  t.title = "Corriger le clignotement de la barre de vie numéro " + std::to_string(i);
  // The cast checks nothing, so the modulus must not exceed the number of states in TaskState.
  t.state = static_cast<TaskState>(i % 7);
  t.created = "2026-01-01T12:00:00";
  // Minutes run from 10 to 59, two digits without padding; i = 50 is back at 10, so equal times
  // recur.
  t.updated = "2026-01-01T12:" + std::to_string(10 + i % 50) + ":00";
  t.request = "Se produit sous 20 % de vie, dans le HUD. Voir la capture et le composant.";
  t.result = "Le composant Barre ne redessine plus à chaque image.";
  t.checks = {{"Ouvrir le jeu et perdre de la vie", false}, {"La barre ne clignote plus", true}};
  t.touch = {"src/hud/Barre.tsx", "src/hud/styles.css"};
  return t;
}

// Built before a timed loop starts, so the writing of the files is not in the figure. The library
// may call a benchmark function several times to settle its iteration count, and each call builds
// a new one.
struct Fixture {
  Fixture(int tasks, int services, int captures) {
    root = h.env.dir.path / "p";
    id = h.add_project(root);
    fs::path data = root / ".pellow-marsk";
    for (int i = 0; i < tasks; ++i) (void)render_task_file(h.store(), id, sample(i));
    write_file(data / "settings.json", R"({"tasks": "on"})");
    std::string svc = R"({"services":[)";
    for (int i = 0; i < services; ++i)
      svc += std::string(i ? "," : "") + R"({"id":"s)" + std::to_string(i) + R"(","name":"S)" + std::to_string(i) +
             R"(","dir":"","command":"sleep 60","port":null,"kind":")" + (i % 2 ? "service" : "check") +
             R"(","locks":[],"description":""})";
    // With `services` at 0 the loop adds nothing and the file holds an empty list, still valid
    // JSON.
    write_file(data / "services.json", svc + "]}");
    std::string cap;
    for (int i = 0; i < captures; ++i)
      cap += "\n## 2026-01-01T10:00:" + std::to_string(i) + "\n<!-- contexte --> http://h/p\n\nune remarque\n";
    write_file(data / "captures.md", cap);
  }
  // Declared first, so destroyed last: `root` lies in the harness's temporary folder.
  Harness h;
  fs::path root;
  std::string id;
};

// Reads without parsing, and only the folder's direct entries; DoNotOptimize keeps the compiler
// from dropping results nobody uses.
void read_folder_whole(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir)) benchmark::DoNotOptimize(read_whole_file(e.path()));
}

void BM_TasksList(benchmark::State& state) {
  Fixture f(2000, 0, 0);
  for (auto _ : state) {
    auto r = f.h.call("tasks_list", {{"projectId", f.id}});
    // A list that came back short would look fast, so a wrong count fails the run rather than
    // giving a time.
    if (!r.ok() || r->size() != 2000) state.SkipWithError("tasks_list failed");
  }
}
BENCHMARK(BM_TasksList)->Unit(benchmark::kMillisecond);

// The answer's text as the window's bridge sends it: {"ok":<answer>}.
void BM_TasksListAnswerText(benchmark::State& state) {
  Fixture f(2000, 0, 0);
  for (auto _ : state) {
    auto r = f.h.call("tasks_list", {{"projectId", f.id}});
    if (!r.ok() || r->size() != 2000) state.SkipWithError("tasks_list failed");
    benchmark::DoNotOptimize("{\"ok\":" + to_compact(*r) + "}");
  }
}
BENCHMARK(BM_TasksListAnswerText)->Unit(benchmark::kMillisecond);

// The folder reader called directly: what BM_TasksList takes beyond this is the cost of the
// command around it.
void BM_ReadTasksDir(benchmark::State& state) {
  Fixture f(2000, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(read_tasks_dir(f.root / ".pellow-marsk" / "tasks"));
}
BENCHMARK(BM_ReadTasksDir)->Unit(benchmark::kMillisecond);

void BM_TasksListFloor(benchmark::State& state) {
  Fixture f(2000, 0, 0);
  for (auto _ : state) read_folder_whole(f.root / ".pellow-marsk" / "tasks");
}
BENCHMARK(BM_TasksListFloor)->Unit(benchmark::kMillisecond);

void BM_Situation(benchmark::State& state) {
  Fixture f(500, 20, 100);
  auto sup = f.h.app->state<Supervisor>();
  bool running = state.range(0) == 1;
  // Services start before the loop and stop after it, so only the brief itself is timed.
  if (running) {
    auto services = load_services(f.h.store(), f.id);
    if (!services.ok()) return state.SkipWithError("services.json unreadable");
    std::vector<Service> list = services.release_value();
    for (const auto& s : list) (void)start_service(f.h.app, f.h.store(), *sup, f.id, s);
  }
  for (auto _ : state) benchmark::DoNotOptimize(build_situation(f.h.app, f.id));
  if (running) stop_all_services(*sup);
}
BENCHMARK(BM_Situation)->Arg(0)->Arg(1)->ArgName("running")->Unit(benchmark::kMillisecond);

// The fixture's three sizes must stay those of BM_Situation, or the two figures no longer compare.
void BM_SituationFloor(benchmark::State& state) {
  Fixture f(500, 20, 100);
  fs::path data = f.root / ".pellow-marsk";
  for (auto _ : state) {
    read_folder_whole(data / "tasks");
    for (auto name : {"settings.json", "services.json", "captures.md", "projects.json"})
      benchmark::DoNotOptimize(read_whole_file(data / name));
  }
}
BENCHMARK(BM_SituationFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
