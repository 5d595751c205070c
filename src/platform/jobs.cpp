#include "platform/jobs.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "platform/job_parts.hpp"
#include "platform/proc_scan.hpp"
#include "platform/process.hpp"

// The program's record of the job: the guardian's life (started at first use, replaced when it
// dies), the children attached to it and forgotten, and the short runs held meanwhile.

namespace pm {

namespace jobs {

Job& job() {
  static Job* j = new Job();  // lives for the process, like the guardian's socket
  return *j;
}

void wake_watcher(Job& j) {
  if (j.wake < 0) return;
  std::uint64_t one = 1;
  long w = ::write(j.wake, &one, sizeof one);
  (void)w;
}

void track_locked(Job& j, pid_t pid) {
  if (std::find(j.tracked.begin(), j.tracked.end(), pid) != j.tracked.end()) return;
  j.tracked.push_back(pid);
  j.tracked_start[pid] = proc::process_start(pid);
}

void untrack_locked(Job& j, pid_t pid) {
  std::erase(j.tracked, pid);
  j.tracked_start.erase(pid);
}

// The guardian behind `dead_sock` is gone: it is reaped, and a new one takes its place, told of
// every tracked child and of the keepers the dead one left (they are no longer below a guardian,
// but still answer on their sockets). False when none could be started.
bool renew_guardian(Job& j, int dead_sock) {
  std::lock_guard r(j.renew_m);
  pid_t old;
  {
    std::lock_guard lock(j.m);
    if (j.sock != dead_sock) return j.sock >= 0;  // replaced already
    old = j.guardian;
  }
  // Our own child, whose socket closed as it died: reaped, never left a zombie.
  proc::wait_child(old);
  Forked f = fork_guardian();
  auto keepers = HolderWatch::keepers();
  {
    std::lock_guard lock(j.m);
    ::close(j.sock);
    if (f.sock < 0) {
      j.sock = -1;
      j.guardian_lost = true;
      log::warn(kTarget, "[jobs] garde disparu, nouveau garde impossible : " + proc::os_error(f.err));
      return false;
    }
    j.sock = f.sock;
    j.guardian = f.pid;
    j.subreaper = f.ready.subreaper == 1;
    for (pid_t k : keepers) track_locked(j, k);
    for (pid_t p : j.tracked) send_locked(j, kAdd, p);
  }
  log::warn(kTarget, "[jobs] garde disparu (pid " + std::to_string(old) + ") : nouveau garde (pid " +
                         std::to_string(f.pid) + ")");
  wake_watcher(j);
  return true;
}

namespace {

void init_job(Job& j);

}  // namespace

Job& ready_job() {
  Job& j = job();
  std::call_once(j.once, [&] { init_job(j); });
  return j;
}

namespace {

void init_job(Job& j) {
  const char* no_cgroup = std::getenv("PELLOW_MARSK_NO_CGROUP");
  if (!(no_cgroup && std::string_view(no_cgroup) == "1")) make_cgroup(j);
  if (j.cgroup_ok) {
    // Once per run, whichever holds them: what a stop can reach depends on it.
    log::warn(kTarget, "[jobs] services tenus par un cgroup : " + j.cgroup->string());
  }
  find_arg_area();
  Forked f = fork_guardian();
  if (f.sock < 0) {
    log::warn(kTarget, "[jobs] garde impossible : " + proc::os_error(f.err));
    j.initialised = true;
    return;
  }
  j.sock = f.sock;
  j.guardian = f.pid;
  j.subreaper = f.ready.subreaper == 1;
  if (!j.cgroup_ok) {
    if (j.subreaper)
      log::warn(kTarget, "[jobs] pas de cgroup : services tenus en sous-moissonneur (PR_SET_CHILD_SUBREAPER)");
    else
      log::warn(kTarget, "[jobs] pas de cgroup, sous-moissonneur refusé : " + proc::os_error(f.ready.err));
  }
  j.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try {
    std::thread(&HolderWatch::run).detach();
  } catch (const std::system_error& e) {
    log::warn(kTarget, std::string("[jobs] veille des gardes impossible : ") + e.what());
  }
  j.initialised = true;
}

// "<message> (0x%08X)", as the warnings about a child that could not be attached are written.
std::string error_with_code(int err) {
  char buf[256];
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(err));
  return std::string(msg) + " (" + code + ")";
}

void warn_unattached(pid_t pid, int err) {
  log::warn(kTarget, "[jobs] rattachement impossible (pid " + std::to_string(pid) + ") : " + error_with_code(err));
}

}  // namespace

// Caller holds j.m. A guardian gone as we send is replaced by the watcher, which tells the new one
// of every tracked child: only a refusal of another kind is worth a word.
void send_locked(Job& j, std::int32_t op, pid_t pid) {
  if (j.sock < 0) return;
  Record r{op, static_cast<std::int32_t>(pid)};
  ssize_t n;
  do n = ::send(j.sock, &r, sizeof r, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  int e = n < 0 ? errno : EIO;
  if (n != static_cast<ssize_t>(sizeof r) && op == kAdd && e != EPIPE && e != ECONNRESET) warn_unattached(pid, e);
}

void send_record(Job& j, std::int32_t op, pid_t pid) {
  std::lock_guard lock(j.m);
  if (op == kAdd)
    track_locked(j, pid);
  else
    untrack_locked(j, pid);
  send_locked(j, op, pid);
}

// A tracked child whose owner reaped it without a word (its end forgets it only when nothing is
// left in its process group) leaves its number free once the group is empty too, and the next
// process to get that number, anyone's, must not be what the guardian ends at our exit: the
// numbers that are neither the child's (same start) nor a group with members left are forgotten.
void forget_gone(Job& j) {
  std::vector<std::pair<pid_t, unsigned long long>> list;
  {
    std::lock_guard lock(j.m);
    for (pid_t p : j.tracked) list.emplace_back(p, j.tracked_start[p]);
  }
  if (list.empty()) return;
  proc::ProcTable t = proc::scan_processes();
  std::unordered_map<pid_t, unsigned long long> starts;
  std::set<pid_t> groups;
  for (const auto& e : t.all) {
    starts[e.pid] = e.start;
    groups.insert(e.pgrp);  // a zombie member holds the number too
  }
  std::vector<std::pair<pid_t, unsigned long long>> gone;
  for (const auto& [pid, start] : list) {
    auto it = starts.find(pid);
    if (it != starts.end()) {
      // Still the child (a zombie its owner has yet to reap included), or one we cannot tell;
      // else another process has the number: the kernel gave it out, so the group was empty.
      if (it->second == start || start == 0) continue;
    } else if (groups.count(pid)) {
      continue;  // reaped, but its group has members: the number is still theirs
    }
    gone.emplace_back(pid, start);
  }
  std::lock_guard lock(j.m);
  for (const auto& [pid, start] : gone) {
    auto it = j.tracked_start.find(pid);
    if (it == j.tracked_start.end() || it->second != start) continue;  // attached again since
    untrack_locked(j, pid);
    send_locked(j, kForget, pid);
  }
}

}  // namespace jobs

using namespace jobs;

int job_cgroup_procs_fd() {
  Job& j = ready_job();
  std::lock_guard lock(j.m);
  return j.cgroup_ok ? j.cgroup_procs : -1;
}

int job_cgroup_dir_fd() {
  Job& j = ready_job();
  std::lock_guard lock(j.m);
  return j.cgroup_ok ? j.cgroup_dir : -1;
}

void attach_to_job(pid_t pid, bool in_cgroup) {
  Job& j = ready_job();
  {
    std::lock_guard lock(j.m);
    if (j.cgroup_ok && !in_cgroup) {
      auto text = std::to_string(pid);
      // Children of our own spawn are in already; an adapter started elsewhere joins here.
      // Not allowed to move processes after all: the process groups still hold.
      if (::write(j.cgroup_procs, text.data(), text.size()) < 0 && errno != ESRCH) {
        j.cgroup_ok = false;
        warn_unattached(pid, errno);
      }
    }
  }
  send_record(j, kAdd, pid);
  wake_watcher(j);  // it looks for the child's end from now on
}

void kill_tree(pid_t pid) {
  if (pid <= 0) return;
  proc::kill_process_tree(pid);
  proc::wait_child(pid);
  Job& j = job();
  if (j.initialised) send_record(j, kForget, pid);
}

void release_from_job(pid_t pid) {
  Job& j = job();
  if (!j.initialised) return;
  {
    std::lock_guard lock(j.m);
    if (j.sock < 0) return;
  }
  // No process of the group at all (zombies included) spares the look through /proc: git runs
  // come here by the hundred.
  bool none = ::kill(-pid, 0) != 0 && errno == ESRCH;
  if (none || !proc::group_has_members(pid)) send_record(j, kForget, pid);
}

Result<proc::Finished> run_attached(proc::SpawnSpec spec, std::optional<std::string_view> input,
                                    const proc::RunLimits& limits) {
  spec.cgroup_procs_fd = job_cgroup_procs_fd();
  spec.cgroup_dir_fd = job_cgroup_dir_fd();
  // A child not created in the cgroup writes itself into it before exec.
  const bool joins = spec.cgroup_procs_fd >= 0;
  proc::RunHolder holder{[joins](const proc::Spawned& c) { attach_to_job(c.pid, c.in_cgroup || joins); },
                         [](pid_t pid) { release_from_job(pid); }};
  return proc::run_to_end(spec, input, limits, holder);
}

bool job_guardian_lost() {
  Job& j = job();
  std::lock_guard lock(j.m);
  return j.guardian_lost;
}

JobState job_state() {
  Job& j = job();
  JobState s;
  s.initialised = j.initialised;
  std::lock_guard lock(j.m);
  s.guardian = j.sock >= 0;
  s.guardian_pid = j.guardian;
  s.cgroup = j.cgroup;
  s.subreaper = j.subreaper;
  s.tracked = j.tracked.size();
  return s;
}

}  // namespace pm
