#pragma once
// Kill-on-close: every long-lived child tree (services, commands, runs, agent adapters, one-shot
// queries) ends when the program ends, however it ends. A guardian process, forked at the
// first attached child, holds one end of a socket; when the program is gone (exit, crash,
// SIGKILL) the socket closes and the guardian ends every recorded process group, every
// descendant it can still find and, where one could be made, everything in the program's
// cgroup v2 sub-tree. Short-lived children (git, probes) are not attached.

#include <sys/types.h>

#include <filesystem>
#include <optional>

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

struct JobState {
  bool initialised = false;
  bool guardian = false;
  pid_t guardian_pid = -1;
  std::optional<std::filesystem::path> cgroup;
};
JobState job_state();

}  // namespace pm
