#pragma once
// Kill-on-close: every long-lived child tree (services, commands, runs, agent adapters, one-shot
// queries) ends when the program ends, however it ends. A guardian process, forked at the
// first attached child, holds one end of a socket and is told of the program's death by the
// kernel as well; when the program is gone (exit, crash, SIGKILL) the guardian ends every
// recorded process group, every descendant it can still find, everything below itself (the
// services it holds where there is no cgroup) and, where one could be made, everything in the
// program's cgroup v2 sub-tree. Git runs are attached too, through `run_attached`; tool probes
// are not.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/proc_scan.hpp"
#include "platform/process.hpp"

namespace pm {

// The cgroup.procs file of the job's cgroup, open for writing, for a child to join before it
// execs (so not even its first fork escapes); -1 when there is no cgroup. Sets the job up on
// first use.
int job_cgroup_procs_fd();
// The job's cgroup folder, open, for a child to be created in; -1 when there is no cgroup.
int job_cgroup_dir_fd();

// Records a child that has just been started; never fails (a refusal is logged). A child
// created inside the job's cgroup is not written into it again. A child reaped by its owner
// without a word is forgotten within a second of its number coming free (gone, and nothing left
// in its process group), so that the guardian never ends the number's next owner.
void attach_to_job(pid_t pid, bool in_cgroup = false);

// Ends the child's whole tree (process group and every descendant), then reaps the child.
// Failures are ignored.
void kill_tree(pid_t pid);

// The child was reaped by its owner: once nothing of its process group is left, the guardian
// forgets the group, so that a later reuse of the number is never its target.
void release_from_job(pid_t pid);

// Runs a short-lived child to its end as `proc::run_to_end` does, attached to the job meanwhile:
// created inside its cgroup where there is one, its process group and descendants on the
// guardian's record until it is reaped (and after, while anything of its group lives), so that
// neither it nor anything it starts outlives the program, however the program ends.
Result<proc::Finished> run_attached(proc::SpawnSpec spec, std::optional<std::string_view> input = std::nullopt,
                                    const proc::RunLimits& limits = {});

// What holds a service's processes: a cgroup of its own inside the job's or, where the system
// gives no writable cgroup (or PELLOW_MARSK_NO_CGROUP=1 says not to use one), a keeper process
// below the guardian. The guardian and each keeper are subreapers, so whatever the command
// starts, however it detaches (a background child, setsid, a double fork, a new name, a cleared
// environment), stays below the keeper, which reaps each death at once: the service runs while
// any of it lives, its stop ends all of it, and so does the program's end, however it ends. A
// cgroup's folder goes with the object; a keeper ends what is left and itself.
// A keeper killed from outside lets nothing go: its processes fall to the guardian, and the
// program, which keeps on record what each keeper holds (pid and start time, and their sessions),
// finds them again at once; the group then reads as having lost its holder, and its stop ends
// them. A guardian killed from outside is reaped and replaced at once, and the new one is told of
// every child and keeper the dead one held.
struct HolderWatch;
class JobGroup : public std::enable_shared_from_this<JobGroup> {
 public:
  ~JobGroup();
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;

  // A new, empty group named after `name` (any text; made safe) and a counter: a cgroup where
  // the job has one, else a keeper's where the guardian holds services; nothing where neither
  // can be had (the kernel refuses one more cgroup, or the guardian is not there). `on_lost` is
  // called, from the holders' watcher, once the group's keeper is found killed.
  static std::shared_ptr<JobGroup> make(std::string_view name, std::function<void()> on_lost = {});

  int dir_fd() const { return dir_fd_; }
  int procs_fd() const { return procs_fd_; }
  // The group's processes are started by its keeper, below the guardian, not by the program.
  bool held() const { return held_; }
  // Starts the group's first process through the guardian (held groups only). The pid is the
  // shell's, which the program does not wait for: `shell_code` tells its end.
  Result<proc::Spawned> spawn(const proc::SpawnSpec& spec);
  // The first process's exit code (128 + the signal that ended it) once its keeper reaped it.
  std::optional<int> shell_code() const;
  // True while a process of the group lives (zombies are gone from it already).
  bool has_members() const;
  // The keeper was killed from outside: the processes are held from our record now.
  bool holder_lost() const;
  // Brings the record of what each held group holds up to date, with one look at /proc; `wait`:
  // also for a group that a stop holds now.
  static void refresh(const std::vector<std::shared_ptr<JobGroup>>& groups, bool wait = true);
  // The processes in the group now.
  std::vector<pid_t> members() const;
  // Ends every process of the group (cgroup.kill, or a kill of each member where the kernel has
  // none; the keeper's stop-then-kill rounds), then waits a moment until the group is empty.
  void kill_all() const;

 private:
  friend struct HolderWatch;
  JobGroup() = default;
  struct Seen {
    pid_t pid;
    pid_t sid;
    unsigned long long start;
  };
  // Takes what the keeper said, waiting up to `timeout_ms` for a first word; a keeper found gone
  // has its processes taken back. Caller holds m_ (so do the ones below).
  void pump(int timeout_ms) const;
  void take_back() const;
  // What the group holds now: below its keeper, or, once the keeper is gone, what the record
  // names (and everything below it); the record follows.
  std::vector<Seen> current(const proc::ProcTable& t) const;
  std::vector<Seen> kept_members(const proc::ProcTable& t) const;
  std::vector<Seen> lost_members(const proc::ProcTable& t) const;
  std::vector<Seen> record(std::vector<Seen> found) const;
  // Stops and kills, round after round, what the record names, until none is left or `until`.
  void end_recorded(std::chrono::steady_clock::time_point until) const;
  std::filesystem::path dir_;
  int dir_fd_ = -1;
  int procs_fd_ = -1;
  bool held_ = false;
  int control_ = -1;  // our end of the keeper's socket: its close lets the keeper end it all
  pid_t keeper_ = -1;
  pid_t shell_ = -1;
  unsigned long long shell_start_ = 0;
  std::string name_;
  std::function<void()> on_lost_;
  std::atomic<bool> notified_{false};  // the watcher has told of the keeper's death
  mutable std::mutex m_;
  // The record: each process held at the last look, and the sessions they were in (the keeper's
  // own excepted), by which a process forked since is still known.
  mutable std::vector<std::pair<pid_t, unsigned long long>> snapshot_;
  mutable std::set<pid_t> sessions_;
  mutable pid_t keeper_sid_ = -1;
  mutable std::optional<int> code_;
  mutable bool keeper_gone_ = false;
  mutable bool killed_ = false;
  mutable bool empty_ = false;  // the keeper said nothing is left below it
};

// The guardian was found gone (killed from outside): services start as our own children.
bool job_guardian_lost();

struct JobState {
  bool initialised = false;
  bool guardian = false;
  pid_t guardian_pid = -1;
  std::optional<std::filesystem::path> cgroup;
  bool subreaper = false;
  std::size_t tracked = 0;  // children the guardian would end at our exit
};
JobState job_state();

}  // namespace pm
