#include "platform/jobs.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "platform/process.hpp"

namespace pm {

namespace {

constexpr const char* kTarget = "app_lib::jobs::imp";

enum : std::int32_t { kAdd = 1, kForget = 2 };
struct Record {
  std::int32_t op;
  std::int32_t pid;
};

// ---- The guardian. It runs in a forked copy of the program without exec, so everything below
// uses only async-signal-safe system calls and memory prepared before the fork.

constexpr int kMaxTracked = 16384;
constexpr int kMaxProcs = 65536;
pid_t g_tracked[kMaxTracked];
int g_tracked_count = 0;
char g_cgroup_dir[4096];  // empty: no cgroup
// "PELLOW_MARSK_GROUP=<program pid>-" where services are marked instead; empty otherwise.
char g_mark_prefix[64];
pid_t g_scan_pid[kMaxProcs];
pid_t g_scan_ppid[kMaxProcs];
bool g_scan_mark[kMaxProcs];

struct linux_dirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

void g_append(char* dst, std::size_t cap, const char* src) {
  std::size_t n = 0;
  while (n < cap - 1 && dst[n]) ++n;
  for (std::size_t i = 0; src[i] && n < cap - 1; ++i) dst[n++] = src[i];
  dst[n] = 0;
}

long g_atol(const char*& p) {
  while (*p == ' ') ++p;
  bool neg = *p == '-';
  if (neg) ++p;
  long v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return neg ? -v : v;
}

void g_sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// pid and parent of every process, into the static tables; the count.
int g_scan() {
  int n = 0;
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  alignas(8) char ents[8192];
  char path[64], stat[512];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, ents, sizeof ents);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      auto* e = reinterpret_cast<linux_dirent64*>(ents + off);
      off += e->d_reclen;
      if (e->d_name[0] < '1' || e->d_name[0] > '9' || n >= kMaxProcs) continue;
      path[0] = 0;
      g_append(path, sizeof path, "/proc/");
      g_append(path, sizeof path, e->d_name);
      g_append(path, sizeof path, "/stat");
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      long r = ::read(fd, stat, sizeof stat - 1);
      ::close(fd);
      if (r <= 0) continue;
      stat[r] = 0;
      const char* rp = nullptr;
      for (const char* q = stat; *q; ++q)
        if (*q == ')') rp = q;
      if (!rp || !rp[1] || !rp[2]) continue;
      const char* q = e->d_name;
      g_scan_pid[n] = static_cast<pid_t>(g_atol(q));
      const char* f = rp + 3;  // past ") S"
      g_scan_ppid[n] = static_cast<pid_t>(g_atol(f));
      g_scan_mark[n] = false;
      ++n;
    }
  }
  ::close(dir);
  return n;
}

// True when the process's environment holds a variable beginning with g_mark_prefix: a service's
// daemon that the program's end handed to init.
bool g_has_mark(pid_t pid) {
  if (!g_mark_prefix[0]) return false;
  char path[64];
  path[0] = 0;
  char num[16];
  int k = 0;
  char rev[16];
  for (long v = pid; v > 0 && k < 15; v /= 10) rev[k++] = static_cast<char>('0' + v % 10);
  for (int i = 0; i < k; ++i) num[i] = rev[k - 1 - i];
  num[k] = 0;
  g_append(path, sizeof path, "/proc/");
  g_append(path, sizeof path, num);
  g_append(path, sizeof path, "/environ");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static char env[65536];
  long r = ::read(fd, env, sizeof env - 1);
  ::close(fd);
  if (r <= 0) return false;
  env[r] = 0;
  for (long at = 0; at < r;) {
    long i = 0;
    while (g_mark_prefix[i] && at + i < r && env[at + i] == g_mark_prefix[i]) ++i;
    if (!g_mark_prefix[i]) return true;
    while (at < r && env[at]) ++at;
    ++at;
  }
  return false;
}

// Every process below a recorded child: stop them all (a stopped process cannot fork), then
// kill them. The children of a dead program belong to init now, but their own trees are intact.
void g_kill_descendants() {
  for (int round = 0; round < 4; ++round) {
    int n = g_scan();
    bool any = false;
    for (int i = 0; i < n; ++i)
      if (g_has_mark(g_scan_pid[i])) {
        g_scan_mark[i] = true;
        any = true;
        ::kill(g_scan_pid[i], SIGSTOP);
      }
    for (bool grew = true; grew;) {
      grew = false;
      for (int i = 0; i < n; ++i) {
        if (g_scan_mark[i]) continue;
        bool hit = false;
        for (int t = 0; t < g_tracked_count && !hit; ++t) hit = g_scan_ppid[i] == g_tracked[t];
        for (int j = 0; j < n && !hit; ++j) hit = g_scan_mark[j] && g_scan_pid[j] == g_scan_ppid[i];
        if (hit) {
          g_scan_mark[i] = true;
          grew = true;
          any = true;
          ::kill(g_scan_pid[i], SIGSTOP);
        }
      }
    }
    for (int i = 0; i < n; ++i)
      if (g_scan_mark[i]) ::kill(g_scan_pid[i], SIGKILL);
    if (!any) break;
  }
}

void g_kill_one_cgroup(const char* dir);

// The services' own cgroups inside the job's: ended and removed first, so that the job's can go.
void g_kill_sub_cgroups() {
  int dir = ::open(g_cgroup_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char ents[8192];
  char sub[4200];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, ents, sizeof ents);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      auto* e = reinterpret_cast<linux_dirent64*>(ents + off);
      off += e->d_reclen;
      if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
      sub[0] = 0;
      g_append(sub, sizeof sub, g_cgroup_dir);
      g_append(sub, sizeof sub, "/");
      g_append(sub, sizeof sub, e->d_name);
      g_kill_one_cgroup(sub);
    }
  }
  ::close(dir);
}

void g_kill_cgroup() {
  if (!g_cgroup_dir[0]) return;
  g_kill_sub_cgroups();
  g_kill_one_cgroup(g_cgroup_dir);
}

void g_kill_one_cgroup(const char* dir) {
  char path[4200];
  path[0] = 0;
  g_append(path, sizeof path, dir);
  g_append(path, sizeof path, "/cgroup.kill");
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    long w = ::write(fd, "1", 1);
    (void)w;
    ::close(fd);
  }
  // Older kernels have no cgroup.kill: kill what cgroup.procs lists until it is empty.
  path[0] = 0;
  g_append(path, sizeof path, dir);
  g_append(path, sizeof path, "/cgroup.procs");
  char buf[4096];
  for (int tries = 0; tries < 200; ++tries) {
    int pfd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (pfd < 0) break;
    long r = ::read(pfd, buf, sizeof buf - 1);
    ::close(pfd);
    if (r <= 0) break;
    buf[r] = 0;
    for (const char* p = buf; *p;) {
      long pid = g_atol(p);
      if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
      while (*p == '\n') ++p;
    }
    g_sleep_ms(10);
  }
  for (int tries = 0; tries < 200; ++tries) {
    if (::rmdir(dir) == 0 || errno == ENOENT) break;
    g_sleep_ms(10);
  }
}

[[noreturn]] void guardian_main(int sock) {
  ::setsid();
  ::prctl(PR_SET_NAME, "pm-guardian", 0, 0, 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int s : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2})
    ::sigaction(s, &ign, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Hold nothing of the program's but our socket: a pipe end kept here would keep a service's
  // output open, and the terminal would outlive the program.
  if (sock != 3) {
    ::dup2(sock, 3);
    sock = 3;
  }
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0), ::dup2(devnull, 1), ::dup2(devnull, 2);
    if (devnull > 3) ::close(devnull);
  }

  Record rec;
  std::size_t have = 0;
  for (;;) {
    long n = ::read(sock, reinterpret_cast<char*>(&rec) + have, sizeof rec - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program is gone
    have += static_cast<std::size_t>(n);
    if (have < sizeof rec) continue;
    have = 0;
    if (rec.op == kAdd && rec.pid > 0) {
      bool known = false;
      for (int i = 0; i < g_tracked_count; ++i) known = known || g_tracked[i] == rec.pid;
      if (!known && g_tracked_count < kMaxTracked) g_tracked[g_tracked_count++] = rec.pid;
    } else if (rec.op == kForget) {
      for (int i = 0; i < g_tracked_count; ++i)
        if (g_tracked[i] == rec.pid) {
          g_tracked[i] = g_tracked[--g_tracked_count];
          break;
        }
    }
  }

  for (int i = 0; i < g_tracked_count; ++i) ::kill(-g_tracked[i], SIGSTOP);
  g_kill_descendants();
  for (int i = 0; i < g_tracked_count; ++i) {
    ::kill(-g_tracked[i], SIGKILL);
    ::kill(g_tracked[i], SIGKILL);
  }
  g_kill_cgroup();
  ::_exit(0);
}

// ---- The program's side.

struct Job {
  std::once_flag once;
  std::mutex m;  // the socket and the cgroup fd
  std::atomic<bool> initialised{false};
  int sock = -1;
  pid_t guardian = -1;
  int cgroup_procs = -1;  // never closed: a child may be writing itself into it right now
  int cgroup_dir = -1;    // never closed either: a child may be created in it right now
  bool cgroup_ok = false;
  bool subreaper = false;
  std::optional<std::filesystem::path> cgroup;
};

Job& job() {
  static Job* j = new Job();  // lives for the process, like the guardian's socket
  return *j;
}

// Our cgroup v2 folder: the cgroup2 mount (from mountinfo) joined with the "0::" line.
std::optional<std::filesystem::path> own_cgroup_v2() {
  std::ifstream mi("/proc/self/mountinfo");
  std::string line, mount;
  while (std::getline(mi, line)) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, devno, root, point;
    head >> id >> parent >> devno >> root >> point;
    if (root == "/") {
      mount = point;
      break;
    }
  }
  if (mount.empty()) return std::nullopt;
  std::ifstream cg("/proc/self/cgroup");
  while (std::getline(cg, line))
    if (line.rfind("0::", 0) == 0)
      return std::filesystem::path(mount) / std::filesystem::path(line.substr(3)).relative_path();
  return std::nullopt;
}

void make_cgroup(Job& j) {
  auto own = own_cgroup_v2();
  if (!own) return;
  auto dir = *own / ("pellow-marsk-" + std::to_string(::getpid()));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
  int fd = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ::rmdir(dir.c_str());
    return;
  }
  if (dir.string().size() >= sizeof g_cgroup_dir) {
    ::close(fd);
    ::rmdir(dir.c_str());
    return;
  }
  j.cgroup_procs = fd;
  j.cgroup_dir = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  j.cgroup_ok = true;
  j.cgroup = dir;
  std::strcpy(g_cgroup_dir, dir.c_str());
}

void init_job(Job& j) {
  const char* no_cgroup = std::getenv("PELLOW_MARSK_NO_CGROUP");
  if (!(no_cgroup && std::string_view(no_cgroup) == "1")) make_cgroup(j);
  if (j.cgroup_ok) {
    // Once per run, whichever holds them: what a stop can reach depends on it.
    log::warn(kTarget, "[jobs] services tenus par un cgroup : " + j.cgroup->string());
  } else {
    // Orphans come back to us instead of init: a double-forked daemon stays below the program,
    // where its group's mark finds it.
    j.subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    std::string prefix = std::string(kGroupVariable) + "=" + std::to_string(::getpid()) + "-";
    if (prefix.size() < sizeof g_mark_prefix) std::strcpy(g_mark_prefix, prefix.c_str());
    if (j.subreaper)
      log::warn(kTarget, "[jobs] pas de cgroup : services tenus en sous-moissonneur (PR_SET_CHILD_SUBREAPER)");
    else
      log::warn(kTarget, "[jobs] pas de cgroup, sous-moissonneur refusé : " + proc::os_error(errno));
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    log::warn(kTarget, "[jobs] garde impossible : " + proc::os_error(errno));
    j.initialised = true;
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) guardian_main(sv[1]);
  int e = errno;
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    log::warn(kTarget, "[jobs] garde impossible : " + proc::os_error(e));
  } else {
    j.sock = sv[0];
    j.guardian = pid;
  }
  j.initialised = true;
}

Job& ready_job() {
  Job& j = job();
  std::call_once(j.once, [&] { init_job(j); });
  return j;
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

void send_record(Job& j, std::int32_t op, pid_t pid) {
  if (j.sock < 0) return;
  Record r{op, static_cast<std::int32_t>(pid)};
  std::lock_guard lock(j.m);
  ssize_t n;
  do n = ::send(j.sock, &r, sizeof r, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof r) && op == kAdd) warn_unattached(pid, n < 0 ? errno : EIO);
}

}  // namespace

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
  if (!j.initialised || j.sock < 0) return;
  if (!proc::group_has_members(pid)) send_record(j, kForget, pid);
}

namespace {

// The pids a cgroup.procs file lists now.
std::vector<pid_t> cgroup_members(const std::filesystem::path& dir) {
  std::vector<pid_t> out;
  std::ifstream in(dir / "cgroup.procs");
  long pid;
  while (in >> pid)
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
  return out;
}

std::atomic<unsigned> g_group_counter{0};

}  // namespace

std::unique_ptr<JobGroup> JobGroup::make(std::string_view name) {
  Job& j = ready_job();
  std::filesystem::path parent;
  {
    std::lock_guard lock(j.m);
    if (!j.cgroup_ok || !j.cgroup) {
      std::unique_ptr<JobGroup> g(new JobGroup());
      g->mark_ = std::to_string(::getpid()) + "-" + std::to_string(++g_group_counter);
      return g;
    }
    parent = *j.cgroup;
  }
  // A readable name for whoever looks at the tree, never a path.
  std::string safe;
  for (char c : name) {
    if (safe.size() >= 40) break;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    safe.push_back(plain ? c : '_');
  }
  auto dir = parent / ("svc-" + std::to_string(++g_group_counter) + "-" + safe);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    log::warn(kTarget, "[jobs] groupe de service impossible : " + proc::os_error(errno));
    return nullptr;
  }
  std::unique_ptr<JobGroup> g(new JobGroup());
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
  if (dir_.empty()) return;
  // A group still holding processes cannot go; whatever is left, the guardian ends at exit.
  if (::rmdir(dir_.c_str()) != 0 && errno != ENOENT && has_members())
    log::warn(kTarget, "[jobs] groupe de service encore habité : " + dir_.string());
}

namespace {

struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  bool zombie;
};

std::vector<ProcEntry> scan_processes() {
  std::vector<ProcEntry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto rp = stat.rfind(')');
    if (rp == std::string::npos || rp + 4 > stat.size()) continue;
    char state = stat[rp + 2];
    long ppid = std::strtol(stat.c_str() + rp + 4, nullptr, 10);
    out.push_back({static_cast<pid_t>(std::atol(e->d_name)), static_cast<pid_t>(ppid), state == 'Z' || state == 'X'});
  }
  ::closedir(d);
  return out;
}

bool environ_holds(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string var;
  while (std::getline(in, var, '\0'))
    if (var == entry) return true;
  return false;
}

}  // namespace

// Everything below the program that carries the mark. With the program as subreaper nothing
// of a service leaves its tree, so the search stays inside it (an outside process that copied
// the variable is never ours). Adopted processes that have ended are reaped on the way.
std::vector<pid_t> JobGroup::marked_members() const {
  const pid_t self = ::getpid();
  auto all = scan_processes();
  std::unordered_map<pid_t, pid_t> parent;
  for (const auto& p : all) parent[p.pid] = p.ppid;
  const std::string entry = std::string(kGroupVariable) + "=" + mark_;
  std::vector<pid_t> out;
  std::lock_guard lock(adopted_m_);
  for (const auto& p : all) {
    if (p.zombie) {
      if (p.ppid == self && std::find(adopted_.begin(), adopted_.end(), p.pid) != adopted_.end()) {
        ::waitpid(p.pid, nullptr, WNOHANG);
        adopted_.erase(std::find(adopted_.begin(), adopted_.end(), p.pid));
      }
      continue;
    }
    bool below = false;
    pid_t q = p.ppid;
    for (int depth = 0; q > 1 && depth < 4096; ++depth) {
      if (q == self) {
        below = true;
        break;
      }
      auto it = parent.find(q);
      if (it == parent.end()) break;
      q = it->second;
    }
    if (!below || !environ_holds(p.pid, entry)) continue;
    out.push_back(p.pid);
    if (p.ppid == self && p.pid != leader_ && std::find(adopted_.begin(), adopted_.end(), p.pid) == adopted_.end())
      adopted_.push_back(p.pid);
  }
  // Adopted ones gone from /proc altogether were reaped elsewhere.
  std::erase_if(adopted_, [&](pid_t a) { return !parent.count(a); });
  return out;
}

void JobGroup::set_leader(pid_t pid) {
  std::lock_guard lock(adopted_m_);
  leader_ = pid;
  std::erase(adopted_, pid);
}

bool JobGroup::has_members() const {
  if (!mark_.empty()) return !marked_members().empty();
  return !dir_.empty() && !cgroup_members(dir_).empty();
}

std::vector<pid_t> JobGroup::members() const {
  if (!mark_.empty()) return marked_members();
  return dir_.empty() ? std::vector<pid_t>{} : cgroup_members(dir_);
}

void JobGroup::kill_all() const {
  if (!mark_.empty()) {
    // Stop them all first, so that none forks while the others go; then reap the adopted ones.
    // A killed process whose parent went too comes back to us as a zombie: reap those as well.
    const timespec pause{0, 10 * 1000000L};
    for (int tries = 0; tries < 200; ++tries) {
      auto members = marked_members();
      if (members.empty()) break;
      for (pid_t p : members) ::kill(p, SIGSTOP);
      for (pid_t p : members) ::kill(p, SIGKILL);
      {
        std::lock_guard lock(adopted_m_);
        for (pid_t p : members)
          if (p != leader_ && std::find(adopted_.begin(), adopted_.end(), p) == adopted_.end()) adopted_.push_back(p);
      }
      ::nanosleep(&pause, nullptr);
    }
    for (int tries = 0; tries < 20; ++tries) {
      {
        std::lock_guard lock(adopted_m_);
        if (adopted_.empty()) return;
      }
      (void)marked_members();
      ::nanosleep(&pause, nullptr);
    }
    return;
  }
  if (dir_.empty()) return;
  int fd = ::open((dir_ / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  bool killed = false;
  if (fd >= 0) {
    killed = ::write(fd, "1", 1) == 1;
    ::close(fd);
  }
  for (int tries = 0; tries < 200; ++tries) {
    auto members = cgroup_members(dir_);
    if (members.empty()) return;
    // Without cgroup.kill: stop them all first, so that none forks while the others go.
    if (!killed) {
      for (pid_t p : members) ::kill(p, SIGSTOP);
      for (pid_t p : members) ::kill(p, SIGKILL);
    }
    timespec ts{0, 10 * 1000000L};
    ::nanosleep(&ts, nullptr);
  }
}

JobState job_state() {
  Job& j = job();
  JobState s;
  s.initialised = j.initialised;
  s.guardian = j.sock >= 0;
  s.guardian_pid = j.guardian;
  std::lock_guard lock(j.m);
  s.cgroup = j.cgroup;
  s.subreaper = j.subreaper;
  return s;
}

}  // namespace pm
