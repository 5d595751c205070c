#pragma once
// Kill-on-close: every long-lived child tree (services, commands, runs, agent adapters, one-shot
// queries) ends when the program ends, however it ends. A guardian process, forked at the
// first attached child, holds one end of a socket; when the program is gone (exit, crash,
// SIGKILL) the socket closes and the guardian ends every recorded process group, every
// descendant it can still find and, where one could be made, everything in the program's
// cgroup v2 sub-tree. Short-lived children (git, probes) are not attached.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm {

// The cgroup.procs file of the job's cgroup, open for writing, for a child to join before it
// execs (so not even its first fork escapes); -1 when there is no cgroup. Sets the job up on
// first use.
int job_cgroup_procs_fd();
// The job's cgroup folder, open, for a child to be created in; -1 when there is no cgroup.
int job_cgroup_dir_fd();

// Records a child that has just been started; never fails (a refusal is logged). A child
// created inside the job's cgroup is not written into it again.
void attach_to_job(pid_t pid, bool in_cgroup = false);

// Ends the child's whole tree (process group and every descendant), then reaps the child.
// Failures are ignored.
void kill_tree(pid_t pid);

// The child was reaped by its owner: once nothing of its process group is left, the guardian
// forgets the group, so that a later reuse of the number is never its target.
void release_from_job(pid_t pid);

// The variable that marks every process of a service where there is no cgroup to hold it.
inline constexpr const char* kGroupVariable = "PELLOW_MARSK_GROUP";

// What holds a service's processes: a cgroup of its own inside the job's, or, where the system
// gives no writable cgroup (or PELLOW_MARSK_NO_CGROUP=1 says not to use one), a mark in the
// environment of everything the service starts, with the program as the children's subreaper
// so that double-forked daemons stay below it. Whatever the command starts, however it
// detaches (a background child, setsid, a double fork), stays in its group, so the service runs
// while any of it lives and its stop ends all of it. A cgroup's folder goes with the object.
class JobGroup {
 public:
  ~JobGroup();
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;

  // A new, empty group named after `name` (any text; made safe) and a counter: a cgroup where
  // the job has one, else a marked group; nothing where the kernel refuses one more cgroup.
  static std::unique_ptr<JobGroup> make(std::string_view name);

  int dir_fd() const { return dir_fd_; }
  int procs_fd() const { return procs_fd_; }
  // The mark a marked group's first process is started with (empty for a cgroup).
  const std::string& mark() const { return mark_; }
  // The first process of a marked group, which its starter reaps itself.
  void set_leader(pid_t pid);
  // True while a process of the group lives (zombies are gone from it already).
  bool has_members() const;
  // The processes in the group now.
  std::vector<pid_t> members() const;
  // Ends every process of the group (cgroup.kill, or a kill of each member where the kernel has
  // none), then waits a moment until the group is empty.
  void kill_all() const;

 private:
  JobGroup() = default;
  std::vector<pid_t> marked_members() const;
  std::filesystem::path dir_;
  int dir_fd_ = -1;
  int procs_fd_ = -1;
  std::string mark_;
  pid_t leader_ = -1;
  // Processes of a marked group that came back to us when their parent ended: ours to reap.
  mutable std::mutex adopted_m_;
  mutable std::vector<pid_t> adopted_;
};

struct JobState {
  bool initialised = false;
  bool guardian = false;
  pid_t guardian_pid = -1;
  std::optional<std::filesystem::path> cgroup;
  bool subreaper = false;
};
JobState job_state();

}  // namespace pm
