#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "platform/job_parts.hpp"
#include "platform/jobs.hpp"
#include "platform/proc_scan.hpp"

// Service groups (`JobGroup`): a cgroup of their own, or a keeper below the guardian that starts
// them, and the holders' watcher that follows every keeper.

namespace pm {

using namespace jobs;
using proc::ProcEntry;
using proc::ProcTable;

namespace jobs {

Groups& groups() {
  static Groups* g = new Groups();
  return *g;
}

}  // namespace jobs

std::vector<pid_t> HolderWatch::keepers() {
  std::vector<pid_t> out;
  std::lock_guard l(groups().m);
  for (auto& w : groups().list)
    if (auto g = w.lock(); g && !g->notified_.load()) out.push_back(g->keeper_);
  return out;
}

namespace {

// The entries marked in `in`, and every process below one of them; zombies left out.
std::vector<ProcEntry> with_descendants(const ProcTable& t, std::vector<bool> in) {
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (in[i]) todo.push_back(i);
  while (!todo.empty()) {
    std::size_t i = todo.back();
    todo.pop_back();
    auto it = t.children.find(t.all[i].pid);
    if (it == t.children.end()) continue;
    for (std::size_t c : it->second)
      if (!in[c]) {
        in[c] = true;
        todo.push_back(c);
      }
  }
  std::vector<ProcEntry> out;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (in[i] && !t.all[i].zombie()) out.push_back(t.all[i]);
  return out;
}

// Sends `sig` to each process that is still the one listed (same pid, same start): a pidfd pins
// it, so a number reused meanwhile is never hit.
void signal_each(const std::vector<std::pair<pid_t, unsigned long long>>& ps, int sig) {
  for (const auto& [pid, start] : ps) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    auto now = proc::read_process(pid);
    if (now && now->start == start) ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    ::close(fd);
  }
}

}  // namespace

std::shared_ptr<JobGroup> JobGroup::make(std::string_view name, std::function<void()> on_lost) {
  Job& j = ready_job();
  std::filesystem::path parent;
  {
    std::unique_lock lock(j.m);
    if (!j.cgroup_ok || !j.cgroup) {
      if (j.sock < 0 || !j.subreaper || j.guardian_lost) return nullptr;
      // A guardian killed from outside is replaced before anything more is started.
      pollfd pfd{j.sock, 0, 0};
      if (::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR))) {
        int dead = j.sock;
        lock.unlock();
        if (!renew_guardian(j, dead)) return nullptr;
      }
      std::shared_ptr<JobGroup> g(new JobGroup());
      g->held_ = true;
      g->name_ = std::string(name.substr(0, 200));
      g->on_lost_ = std::move(on_lost);
      return g;
    }
    parent = *j.cgroup;
  }
  auto dir = service_cgroup_dir(parent, name);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    log::warn(kTarget, "[jobs] groupe de service impossible : " + proc::os_error(errno));
    return nullptr;
  }
  std::shared_ptr<JobGroup> g(new JobGroup());
  g->dir_ = dir;
  g->dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  g->procs_fd_ = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (g->dir_fd_ < 0 || g->procs_fd_ < 0) {
    log::warn(kTarget, "[jobs] groupe de service impossible : " + proc::os_error(errno));
    return nullptr;  // the destructor removes the folder
  }
  return g;
}

JobGroup::~JobGroup() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
  if (procs_fd_ >= 0) ::close(procs_fd_);
  // The keeper sees its socket close: it ends what is left of the group, and itself.
  if (control_ >= 0) ::close(control_);
  // A keeper a dead guardian left was given to its successor: its number is no longer ours.
  if (keeper_ > 0) {
    Job& j = job();
    std::lock_guard lock(j.m);
    if (std::find(j.tracked.begin(), j.tracked.end(), keeper_) != j.tracked.end()) {
      untrack_locked(j, keeper_);
      send_locked(j, kForget, keeper_);
    }
  }
  if (dir_.empty()) return;
  // A group still holding processes cannot go; whatever is left, the guardian ends at exit.
  if (::rmdir(dir_.c_str()) != 0 && errno != ENOENT && has_members())
    log::warn(kTarget, "[jobs] groupe de service encore habité : " + dir_.string());
}

Result<proc::Spawned> JobGroup::spawn(const proc::SpawnSpec& spec) {
  std::lock_guard lock(m_);
  if (!held_ || control_ >= 0) return Err(proc::os_error(EINVAL));
  proc::ExecParts parts = proc::exec_parts(spec);
  std::string msg(sizeof(Record) + 3 * sizeof(std::uint32_t), '\0');
  const std::uint32_t counts[3] = {static_cast<std::uint32_t>(parts.argv.size()),
                                   static_cast<std::uint32_t>(parts.env.size()),
                                   static_cast<std::uint32_t>(parts.candidates.size())};
  std::memcpy(msg.data() + sizeof(Record), counts, sizeof counts);
  auto add = [&](const std::string& text) {
    msg += text;
    msg.push_back('\0');
  };
  add("pellow-marsk: keeper of service " + name_);
  add(parts.cwd);
  for (const auto* list : {&parts.argv, &parts.env, &parts.candidates})
    for (const auto& text : *list) add(text);
  if (msg.size() > kMaxSpawnBytes || parts.env.size() > kMaxEnv || parts.argv.size() > kMaxArgs ||
      parts.candidates.size() > kMaxCandidates)
    return Err(proc::os_error(E2BIG));

  // Our ends and the child's: the child's go to the guardian and are closed here once sent.
  struct Ends {
    int ours = -1, theirs = -1;
    ~Ends() {
      if (ours >= 0) ::close(ours);
      if (theirs >= 0) ::close(theirs);
    }
  } in, out, err, control;
  auto pipe_pair = [](Ends& e, bool child_reads) -> bool {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    e.ours = child_reads ? fds[1] : fds[0];
    e.theirs = child_reads ? fds[0] : fds[1];
    return true;
  };
  std::int32_t flags = 0;
  if (spec.in == proc::Input::Pipe) {
    if (!pipe_pair(in, true)) return Err(proc::os_error(errno));
    flags |= kHasIn;
  }
  if (spec.out == proc::Output::Pipe) {
    if (!pipe_pair(out, false)) return Err(proc::os_error(errno));
    flags |= kHasOut;
  }
  if (spec.err == proc::Output::Pipe) {
    if (!pipe_pair(err, false)) return Err(proc::os_error(errno));
    flags |= kHasErr;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return Err(proc::os_error(errno));
  control.ours = sv[0];
  control.theirs = sv[1];

  Record rec{kSpawn, flags};
  std::memcpy(msg.data(), &rec, sizeof rec);
  // The exec parts go in a memory file: an environment of any size exec takes fits.
  Ends parts_file;
  parts_file.theirs = static_cast<int>(::syscall(SYS_memfd_create, "pm-start", MFD_CLOEXEC));
  if (parts_file.theirs < 0) return Err(proc::os_error(errno));
  for (std::size_t at = 0; at < msg.size();) {
    ssize_t w = ::write(parts_file.theirs, msg.data() + at, msg.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Err(proc::os_error(w < 0 ? errno : EIO));
    at += static_cast<std::size_t>(w);
  }
  int fds[5];
  int nfds = 0;
  fds[nfds++] = control.theirs;
  fds[nfds++] = parts_file.theirs;
  for (const Ends* e : {&in, &out, &err})
    if (e->theirs >= 0) fds[nfds++] = e->theirs;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(5 * sizeof(int))] = {};
  iovec iov{&rec, sizeof rec};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = cbuf;
  mh.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds, nfds * sizeof(int));
  Job& j = job();
  // A guardian found dead as we send is replaced, and the start goes to the new one.
  for (int attempt = 0;; ++attempt) {
    std::unique_lock jl(j.m);
    ssize_t n;
    do n = ::sendmsg(j.sock, &mh, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof rec)) break;
    int e = n < 0 ? errno : EIO;
    int dead = j.sock;
    jl.unlock();
    if (attempt > 0 || !(e == EPIPE || e == ECONNRESET || e == ECONNREFUSED || e == EBADF) || !renew_guardian(j, dead))
      return Err(proc::os_error(e));
  }
  // The child's ends are the keeper's now: an end of the service closes the pipes.
  for (Ends* e : {&in, &out, &err, &control}) {
    ::close(e->theirs);
    e->theirs = -1;
  }

  // The keeper's first word: the shell runs, or why it could not start.
  KeeperMsg first{};
  for (;;) {
    pollfd pfd{control.ours, POLLIN, 0};
    int ready = ::poll(&pfd, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return Err(proc::os_error(ETIMEDOUT));
    ssize_t n = ::recv(control.ours, &first, sizeof first, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof first)) return Err(proc::os_error(ECHILD));
    break;
  }
  if (first.op == kFailed) return Err(proc::os_error(first.a));
  if (first.op != kStarted || first.a <= 0 || first.b <= 0) return Err(proc::os_error(EPROTO));
  keeper_ = first.b;
  shell_ = first.a;
  if (auto e = proc::read_process(shell_)) shell_start_ = e->start;
  control_ = std::exchange(control.ours, -1);
  {
    std::lock_guard l(groups().m);
    groups().list.push_back(weak_from_this());
  }
  wake_watcher(j);
  proc::Spawned out_child;
  out_child.pid = first.a;
  out_child.in = FileHandle(std::exchange(in.ours, -1));
  out_child.out = FileHandle(std::exchange(out.ours, -1));
  out_child.err = FileHandle(std::exchange(err.ours, -1));
  return out_child;
}

void JobGroup::pump(int timeout_ms) const {
  if (control_ < 0 || keeper_gone_) return;
  pollfd pfd{control_, POLLIN, 0};
  if (::poll(&pfd, 1, timeout_ms) <= 0) return;
  for (;;) {
    KeeperMsg m{};
    ssize_t n = ::recv(control_, &m, sizeof m, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // Killed from outside: what it held went to the guardian, found again from our record.
      keeper_gone_ = true;
      take_back();
      return;
    }
    if (m.op == kExited) code_ = m.a;
    if (m.op == kKilled) killed_ = true;
    if (m.op == kEmpty) empty_ = true;
  }
}

void JobGroup::take_back() const {
  auto found = record(lost_members(proc::scan_processes()));
  log::warn(kTarget, "[jobs] gardien du service " + name_ + " disparu (pid " + std::to_string(keeper_) +
                         ") : " + std::to_string(found.size()) + " processus repris");
}

std::vector<JobGroup::Seen> JobGroup::lost_members(const ProcTable& t) const {
  std::vector<bool> in(t.all.size(), false);
  for (std::size_t i = 0; i < t.all.size(); ++i) {
    const auto& p = t.all[i];
    if (p.zombie() || p.sid == keeper_sid_) continue;
    bool known = sessions_.count(p.sid) > 0;
    for (const auto& [pid, start] : snapshot_) known = known || (pid == p.pid && start == p.start);
    in[i] = known;
  }
  std::vector<Seen> out;
  for (const auto& p : with_descendants(t, std::move(in))) out.push_back({p.pid, p.sid, p.start});
  return out;
}

std::vector<JobGroup::Seen> JobGroup::kept_members(const ProcTable& t) const {
  std::vector<bool> in(t.all.size(), false);
  auto it = t.children.find(keeper_);
  if (it != t.children.end())
    for (std::size_t c : it->second) in[c] = true;
  for (const auto& p : t.all)
    if (p.pid == keeper_) keeper_sid_ = p.sid;
  std::vector<Seen> out;
  for (const auto& p : with_descendants(t, std::move(in))) out.push_back({p.pid, p.sid, p.start});
  return out;
}

std::vector<JobGroup::Seen> JobGroup::record(std::vector<Seen> found) const {
  snapshot_.clear();
  // Only the sessions that still have a member: once a session's last process is gone its
  // number is free, and a later session of the same number (any user's) is not the service's.
  sessions_.clear();
  for (const auto& p : found) {
    snapshot_.emplace_back(p.pid, p.start);
    if (p.sid != keeper_sid_ && p.sid > 0) sessions_.insert(p.sid);
  }
  return found;
}

std::vector<JobGroup::Seen> JobGroup::current(const ProcTable& t) const {
  if (control_ < 0) return {};
  return record(keeper_gone_ ? lost_members(t) : kept_members(t));
}

std::optional<int> JobGroup::shell_code() const {
  std::lock_guard lock(m_);
  pump(0);
  if (!code_ && keeper_gone_ && control_ >= 0) {
    // Nobody is left to tell its end: ended by a kill, once it is gone.
    auto now = proc::read_process(shell_);
    bool alive = now && !now->zombie() && now->start == shell_start_;
    if (!alive) code_ = 128 + SIGKILL;
  }
  return code_;
}

bool JobGroup::holder_lost() const {
  std::lock_guard lock(m_);
  pump(0);
  return held_ && keeper_gone_;
}

void JobGroup::refresh(const std::vector<std::shared_ptr<JobGroup>>& groups, bool wait) {
  bool any = false;
  for (const auto& g : groups) any = any || (g && g->held_);
  if (!any) return;
  ProcTable t = proc::scan_processes();
  for (const auto& g : groups) {
    if (!g || !g->held_) continue;
    std::unique_lock lock(g->m_, std::defer_lock);
    if (wait)
      lock.lock();
    else if (!lock.try_lock())
      continue;
    g->pump(0);
    g->current(t);
  }
}

std::vector<pid_t> JobGroup::members() const {
  if (held_) {
    std::lock_guard lock(m_);
    pump(0);
    std::vector<pid_t> out;
    for (const auto& p : current(proc::scan_processes())) out.push_back(p.pid);
    return out;
  }
  return dir_.empty() ? std::vector<pid_t>{} : cgroup_members(dir_);
}

bool JobGroup::has_members() const {
  if (held_) {
    std::lock_guard lock(m_);
    pump(0);
    // Its keeper reaps every one of them and says when none is left. A look at /proc cannot
    // tell: a process that forks and ends while the look is under way is missed, and its child
    // with it (the list of numbers is read before each process is).
    if (control_ >= 0 && !keeper_gone_) return !empty_;
  }
  return !members().empty();
}

void JobGroup::end_recorded(std::chrono::steady_clock::time_point until) const {
  while (std::chrono::steady_clock::now() < until) {
    auto found = current(proc::scan_processes());
    if (found.empty()) return;
    std::vector<std::pair<pid_t, unsigned long long>> ps;
    for (const auto& p : found) ps.emplace_back(p.pid, p.start);
    signal_each(ps, SIGSTOP);
    signal_each(ps, SIGKILL);
    g_sleep_ms(10);
  }
}

void JobGroup::kill_all() const {
  if (held_) {
    std::lock_guard lock(m_);
    pump(0);
    if (control_ < 0) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    if (!keeper_gone_) {
      killed_ = false;
      KeeperMsg m{kKill, 0, 0};
      if (::send(control_, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m)) {
        // The keeper answers once the last of them is gone (and reaped).
        while (!killed_ && !keeper_gone_ && std::chrono::steady_clock::now() < until) pump(100);
      } else {
        pump(100);
      }
      if (!keeper_gone_) return;
    }
    // No keeper to do it: every process on record, stopped first so that none forks while the
    // others go, then killed, round after round. The guardian reaps them.
    end_recorded(until);
    return;
  }
  if (!dir_.empty()) kill_cgroup(dir_);
}

void HolderWatch::run() {
  Job& j = job();
  auto last_refresh = std::chrono::steady_clock::now();
  auto last_sweep = last_refresh;
  std::vector<JobGroup*> busy;
  for (;;) {
    std::vector<std::shared_ptr<JobGroup>> live;
    {
      std::lock_guard l(groups().m);
      std::erase_if(groups().list, [](const std::weak_ptr<JobGroup>& w) { return w.expired(); });
      for (auto& w : groups().list)
        if (auto g = w.lock()) live.push_back(std::move(g));
    }
    int gsock;
    bool tracking;
    {
      std::lock_guard l(j.m);
      gsock = j.sock;
      tracking = !j.tracked.empty();
    }
    std::vector<pollfd> fds{{j.wake, POLLIN, 0}};
    if (gsock >= 0) fds.push_back({gsock, 0, 0});  // its hang-up is all we wait for
    const std::size_t first = fds.size();
    std::vector<JobGroup*> polled;
    for (auto& g : live)
      if (!g->notified_.load() && std::find(busy.begin(), busy.end(), g.get()) == busy.end()) {
        fds.push_back({g->control_, POLLIN, 0});
        polled.push_back(g.get());
      }
    busy.clear();
    int timeout = live.empty() && !tracking ? -1 : 250;
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) g_sleep_ms(100);
    if (n > 0) {
      if (fds[0].revents) {
        std::uint64_t v;
        while (::read(j.wake, &v, sizeof v) > 0) {
        }
      }
      if (gsock >= 0 && (fds[1].revents & (POLLHUP | POLLERR))) renew_guardian(j, gsock);
      std::vector<JobGroup*> lost;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (!fds[first + i].revents) continue;
        JobGroup* g = polled[i];
        std::unique_lock l(g->m_, std::try_to_lock);
        if (!l.owns_lock()) {
          busy.push_back(g);  // a stop is waiting on it: looked at again next round
          continue;
        }
        g->pump(0);
        if (g->keeper_gone_ && !g->notified_.exchange(true)) lost.push_back(g);
      }
      for (JobGroup* g : lost)
        if (g->on_lost_) g->on_lost_();
    }
    auto now = std::chrono::steady_clock::now();
    if (!live.empty() && now - last_refresh >= std::chrono::milliseconds(250)) {
      JobGroup::refresh(live, false);
      last_refresh = now;
    }
    if (tracking && now - last_sweep >= std::chrono::seconds(1)) {
      forget_gone(j);
      last_sweep = now;
    }
  }
}

}  // namespace pm
