/*
 * Runs git changes one at a time per folder, and lets a queued or running one be stopped by its
 * id. A change registers, waits until its folder is no longer busy, marks it busy, calls the body,
 * then frees the folder and wakes the waiters. Cancelling raises the run's stop signal, which ends
 * a wait and which code under the body can read through a thread-local scope. Stoppable runs
 * register too but never queue. One mutex guards the shared maps and id counter.
 */
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "core/text.hpp"
#include "git/git.hpp"
#include "platform/process.hpp"

namespace pm {

namespace {

thread_local const GitRunScope* current_scope = nullptr;

std::string folder_key(const fs::path& folder) {
  std::error_code ec;
  auto canon = fs::weakly_canonical(folder, ec);
  // Different spellings of one folder must give one key, or two changes could run in it together.
  // A path that can't be resolved is normalised as text.
  return (ec ? folder : canon).lexically_normal().string();
}

}  // namespace

struct GitRun {
  std::string kind;
  std::string folder;
  proc::StopSignal stop;
};

namespace {

// A run findable by its id (a fresh one where the page gave none or one in use) while it lasts.
struct Registered {
  GitRuns& r;
  std::string id;
  Registered(GitRuns& runs, std::string& run_id, std::shared_ptr<GitRun> run) : r(runs) {
    std::lock_guard lock(r.m);
    // Written back through the reference, so the caller's events and body use the id really filed.
    if (run_id.empty() || r.by_id.count(run_id)) run_id = "run-" + std::to_string(++r.next_id);
    r.by_id[run_id] = std::move(run);
    id = run_id;
  }
  ~Registered() {
    std::lock_guard lock(r.m);
    r.by_id.erase(id);
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
};

}  // namespace

GitRunScope::GitRunScope(std::optional<std::chrono::milliseconds> l, const proc::StopSignal* s)
    : outer_(current_scope), limit(l), stop(s) {
  current_scope = this;
}

GitRunScope::~GitRunScope() { current_scope = outer_; }

const GitRunScope* git_run_scope() { return current_scope; }

Result<ojson> run_git_change(GitRuns& r, const GitEmit& emit, std::string run_id, const fs::path& folder,
                             const std::string& kind, const std::function<Result<ojson>()>& body,
                             const std::function<Result<ojson>()>& stopped_state) {
  auto run = std::make_shared<GitRun>();
  run->kind = kind;
  run->folder = folder_key(folder);
  Registered registered(r, run_id, run);

  bool waited = false;
  {
    std::unique_lock lock(r.m);
    while (r.busy.count(run->folder) && !run->stop.raised()) {
      if (!waited) {
        waited = true;
        std::string other = r.busy[run->folder];
        lock.unlock();
        emit("git://run", ojson{{"runId", run_id}, {"waiting", other}});
        lock.lock();
        // The lock was dropped for the event and the folder may have been freed meanwhile, so test
        // again before sleeping.
        continue;
      }
      r.turn.wait(lock);
    }
    if (run->stop.raised()) {
      lock.unlock();
      if (waited) emit("git://run", ojson{{"runId", run_id}, {"waiting", nullptr}});
      return Err(kind + " cancelled before it started: nothing changed in the repository");
    }
    r.busy[run->folder] = kind;
  }
  if (waited) emit("git://run", ojson{{"runId", run_id}, {"waiting", nullptr}});

  Result<ojson> answer = [&] {
    GitRunScope scope(std::nullopt, &run->stop);
    return body();
  }();
  {
    std::lock_guard lock(r.m);
    r.busy.erase(run->folder);
  }
  // Waiters for different folders share this condition: waking just one could pick a run whose
  // folder is still busy.
  r.turn.notify_all();
  // A change that succeeded despite a late stop keeps its answer.
  if (!answer.ok() && run->stop.raised()) return stopped_state();
  return answer;
}

Result<ojson> run_git_stoppable(GitRuns& r, std::string run_id,
                                const std::function<Result<ojson>(const proc::StopSignal&, const std::string&)>& body) {
  auto run = std::make_shared<GitRun>();
  Registered registered(r, run_id, run);
  return body(run->stop, run_id);
}

bool cancel_git_run(GitRuns& r, const std::string& run_id) {
  std::shared_ptr<GitRun> run;
  {
    std::lock_guard lock(r.m);
    auto it = r.by_id.find(run_id);
    if (it == r.by_id.end()) return false;
    run = it->second;
    // Raised under the mutex, so a queued run can't test the signal, miss it and then sleep
    // through the notification.
    run->stop.raise();
  }
  r.turn.notify_all();
  return true;
}

std::size_t git_runs_in_flight(GitRuns& r) {
  std::lock_guard lock(r.m);
  return r.by_id.size();
}

}  // namespace pm
