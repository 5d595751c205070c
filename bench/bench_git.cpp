// `git_repos` over a generated project, beside its floor.
//
//   The benchmark makes a project of 30 repositories (the project folder itself, 20 below it,
//   5 nested inside one of those, 4 two levels down) holding 10,000 committed files in all, with
//   three changed files and two untracked ones in each repository. It then measures, median of
//   10 runs each:
//   - `git_repos` through the command layer (the walk, then each repository's four git runs,
//     one repository after the other);
//   - the floor: the same git command lines, in the same folders and order, run back to back by
//     a bare fork/exec loop that reads their output.
//   The share outside git is (command - floor) / command. For the record, the same runs through
//   `run_git` alone and the folder walk alone are timed too.
//
// Run: build/bench/bench_git

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "git/git.hpp"
#include "harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs git in `dir`, reading its standard output and error to their end; answers the exit code.
int bare_git(const fs::path& dir, const std::vector<std::string>& args, std::string* out = nullptr) {
  int pipes[2];
  if (::pipe2(pipes, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(pipes[1], 1);
    ::dup2(pipes[1], 2);
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    std::vector<char*> argv{const_cast<char*>("git")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("git", argv.data());
    ::_exit(127);
  }
  ::close(pipes[1]);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(pipes[0], buf, sizeof buf)) > 0)
    if (out) out->append(buf, static_cast<std::size_t>(n));
  ::close(pipes[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void must(const fs::path& dir, const std::vector<std::string>& args) {
  std::string out;
  if (bare_git(dir, args, &out) != 0) {
    std::fprintf(stderr, "git %s failed in %s:\n%s", args[0].c_str(), dir.c_str(), out.c_str());
    std::exit(1);
  }
}

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  pm::test::write_file(p, s);
}

void make_repo(const fs::path& dir, int files, int seed) {
  fs::create_directories(dir);
  must(dir, {"init", "-q", "-b", "main"});
  must(dir, {"config", "user.name", "Bench"});
  must(dir, {"config", "user.email", "bench@example.com"});
  for (int i = 0; i < files; ++i)
    write(dir / "src" / ("d" + std::to_string(i % 12)) / ("f" + std::to_string(i) + ".txt"),
          "line " + std::to_string(seed) + " " + std::to_string(i) + "\n");
  must(dir, {"add", "-A"});
  must(dir, {"commit", "-q", "-m", "files"});
  for (int i = 0; i < 3; ++i)
    write(dir / "src" / ("d" + std::to_string(i % 12)) / ("f" + std::to_string(i) + ".txt"), "changed\n");
  write(dir / "new-a.txt", "a");
  write(dir / "notes" / "new-b.txt", "b");
}

}  // namespace

int main() {
  pm::test::Harness h;
  ::setenv("GIT_CONFIG_GLOBAL", (h.env.home / ".gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  fs::path root = h.env.dir.path / "project";
  std::string id = h.add_project(root);

  std::vector<fs::path> repos{root};
  for (int i = 0; i < 20; ++i) repos.push_back(root / ("r" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) repos.push_back(root / "r0" / "packages" / ("p" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) repos.push_back(root / "group" / ("g" + std::to_string(i)));
  const int total_files = 10000;
  auto t0 = Clock::now();
  // Nested repositories first, so that an outer one's commit does not take their files.
  std::vector<fs::path> order(repos.rbegin(), repos.rend());
  for (std::size_t i = 0; i < order.size(); ++i) {
    int files = total_files / 30 + (i < std::size_t(total_files % 30) ? 1 : 0);
    make_repo(order[i], files, static_cast<int>(i));
  }
  std::printf("generated 30 repositories, %d committed files, in %.1f s\n", total_files, seconds_since(t0));

  auto listed = h.call("git_repos", {{"projectId", id}});
  if (!listed.ok() || listed->size() != 30) {
    std::fprintf(stderr, "git_repos: %s\n", listed.ok() ? listed->dump().c_str() : listed.error().c_str());
    return 1;
  }
  // The floor runs the same command lines in the same order as the command: deepest first.
  std::vector<fs::path> floor_order;
  for (const auto& r : *listed) floor_order.push_back(root / r["path"].get<std::string>());

  const int runs = 10;
  std::vector<double> command, floor, runner, walk;
  for (int run = 0; run < runs; ++run) {
    auto c0 = Clock::now();
    auto r = h.call("git_repos", {{"projectId", id}});
    command.push_back(seconds_since(c0));
    if (!r.ok()) return 1;
    auto f0 = Clock::now();
    for (const auto& dir : floor_order) {
      bare_git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
      bare_git(dir, {"status", "--porcelain=v1", "--untracked-files=all"});
      bare_git(dir, {"rev-list", "--count", "@{upstream}..HEAD"});
      bare_git(dir, {"rev-list", "--count", "HEAD..@{upstream}"});
    }
    floor.push_back(seconds_since(f0));
    auto r0 = Clock::now();
    for (const auto& dir : floor_order) {
      (void)pm::run_git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
      (void)pm::run_git(dir, {"status", "--porcelain=v1", "--untracked-files=all"});
      (void)pm::run_git(dir, {"rev-list", "--count", "@{upstream}..HEAD"});
      (void)pm::run_git(dir, {"rev-list", "--count", "HEAD..@{upstream}"});
    }
    runner.push_back(seconds_since(r0));
    auto w0 = Clock::now();
    std::vector<fs::path> found;
    pm::find_repos(root, 0, found);
    walk.push_back(seconds_since(w0));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  double c = median(command), f = median(floor);
  std::printf("git_repos (30 repositories, 10,000 files): median %.1f ms\n", c * 1000);
  std::printf("floor (the same 120 git runs, bare fork/exec): median %.1f ms\n", f * 1000);
  std::printf("of which: the same runs through run_git %.1f ms, the walk %.2f ms\n", median(runner) * 1000,
              median(walk) * 1000);
  std::printf("share outside git: %.1f %%\n", (c - f) / c * 100);
  return 0;
}
