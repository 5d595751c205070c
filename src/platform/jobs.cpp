#include "platform/jobs.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "platform/resources.hpp"

namespace pm {

namespace {

constexpr const char* kTarget = "app_lib::jobs::imp";

// Messages to the guardian, one a packet. A start carries, as rights, the keeper's end of the
// service's control socket, a memory file holding its exec parts (the record again, then the
// counts and the strings), then the standard streams that its flags name.
enum : std::int32_t { kAdd = 1, kForget = 2, kSpawn = 3 };
enum : std::int32_t { kHasIn = 1, kHasOut = 2, kHasErr = 4 };
struct Record {
  std::int32_t op;
  std::int32_t pid;  // kSpawn: the flags
};
// The guardian's one message to the program, once it is set up.
struct Ready {
  std::int32_t subreaper;  // 1: it holds orphans
  std::int32_t err;
};
// Between a service's keeper and the program, one a packet.
enum : std::int32_t { kStarted = 1, kFailed = 2, kExited = 3, kKill = 4, kKilled = 5 };
struct KeeperMsg {
  std::int32_t op;
  std::int32_t a;  // kStarted: the shell; kFailed: the error; kExited: the shell's code
  std::int32_t b;  // kStarted: the keeper
};
// A start's exec parts: past this (twice what exec itself takes), the start is refused.
constexpr std::size_t kMaxSpawnBytes = 4 * 1024 * 1024;

// ---- The guardian. It runs in a forked copy of the program without exec, so everything below
// uses only async-signal-safe system calls and memory prepared before the fork.

constexpr int kMaxTracked = 16384;
constexpr int kMaxProcs = 65536;
constexpr int kMaxArgs = 4096;
constexpr int kMaxEnv = 8192;
constexpr int kMaxCandidates = 1024;
pid_t g_tracked[kMaxTracked];
int g_tracked_count = 0;
char g_cgroup_dir[4096];  // empty: no cgroup
pid_t g_program = -1;
pid_t g_scan_pid[kMaxProcs];
pid_t g_scan_ppid[kMaxProcs];
char g_scan_state[kMaxProcs];
bool g_scan_mark[kMaxProcs];
alignas(8) char g_msg[kMaxSpawnBytes + 64];
char* g_argv[kMaxArgs + 1];
char* g_env[kMaxEnv + 1];
char* g_candidates[kMaxCandidates + 1];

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

// pid, parent and state of every process, into the static tables; the count.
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
      g_scan_state[n] = rp[2];
      const char* f = rp + 3;  // past ") S"
      g_scan_ppid[n] = static_cast<pid_t>(g_atol(f));
      g_scan_mark[n] = false;
      ++n;
    }
  }
  ::close(dir);
  return n;
}

// Marks, in the tables of the last scan, every process whose chain of parents reaches a marked
// one or one of `roots`; the count of those marked that still live.
int g_mark_below(int n, const pid_t* roots, int root_count) {
  for (bool grew = true; grew;) {
    grew = false;
    for (int i = 0; i < n; ++i) {
      if (g_scan_mark[i]) continue;
      bool hit = false;
      for (int t = 0; t < root_count && !hit; ++t) hit = g_scan_ppid[i] == roots[t];
      for (int j = 0; j < n && !hit; ++j) hit = g_scan_mark[j] && g_scan_pid[j] == g_scan_ppid[i];
      if (hit) g_scan_mark[i] = grew = true;
    }
  }
  int alive = 0;
  for (int i = 0; i < n; ++i)
    if (g_scan_mark[i] && g_scan_state[i] != 'Z' && g_scan_state[i] != 'X') ++alive;
  return alive;
}

// Ends every process below `roots`: all stopped first (a stopped process cannot fork), then
// killed, round after round until none is left. A subreaper among the roots reaps on the way,
// so that the dead are gone from /proc when this returns.
void g_end_below(const pid_t* roots, int root_count, bool reap, int max_rounds) {
  for (int round = 0; round < max_rounds; ++round) {
    int n = g_scan();
    int alive = g_mark_below(n, roots, root_count);
    for (int i = 0; i < n; ++i)
      if (g_scan_mark[i]) ::kill(g_scan_pid[i], SIGSTOP);
    for (int i = 0; i < n; ++i)
      if (g_scan_mark[i]) ::kill(g_scan_pid[i], SIGKILL);
    if (reap)
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    if (alive == 0) {
      bool zombies = false;
      for (int i = 0; i < n; ++i) zombies = zombies || g_scan_mark[i];
      if (!zombies || !reap) return;
    }
    g_sleep_ms(round < 10 ? 1 : 5);
  }
}

// A fork from the guardian or a keeper. The plain fork runs the atfork handlers of every library
// of the program, whose locks another thread of the program may have held when the guardian was
// forked, and held they stay in our copy: the system call alone. Under the sanitizers the plain
// fork stays, as their runtimes get ready for a fork in their fork interceptor.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PM_GUARDIAN_RAW_FORK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PM_GUARDIAN_RAW_FORK 0
#endif
#endif
#ifndef PM_GUARDIAN_RAW_FORK
#define PM_GUARDIAN_RAW_FORK 1
#endif

pid_t g_fork() {
#if PM_GUARDIAN_RAW_FORK && defined(SYS_clone)
  return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
#else
  return ::fork();
#endif
}

void g_send(int fd, std::int32_t op, std::int32_t a, std::int32_t b) {
  KeeperMsg m{op, a, b};
  long w = ::send(fd, &m, sizeof m, MSG_NOSIGNAL);
  (void)w;
}

// ---- A service's keeper: a child of the guardian and the subreaper of the service, so that
// whatever the service starts stays below it however it detaches; it reaps each death at once,
// tells the program its shell's end, and ends the whole tree when told or when the program goes.

[[noreturn]] void keeper_main(int control, int in, int out, int err) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_NAME, "pm-keeper", 0, 0, 0);
  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  int sigfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  int report[2];
  if (sigfd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    g_send(control, kFailed, errno, 0);
    ::_exit(0);
  }
  pid_t shell = g_fork();
  if (shell == 0) {
    ::setsid();
    proc::reset_child_signals();
    restore_child_descriptor_limit();
    int e = 0;
    const char* cwd = g_msg + sizeof(Record) + 3 * sizeof(std::uint32_t);
    if (*cwd && ::chdir(cwd) != 0) e = errno;
    int null_in = in >= 0 ? in : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int null_out = (out >= 0 && err >= 0) ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!e && (null_in < 0 || ::dup2(null_in, 0) < 0)) e = errno;
    if (!e && ::dup2(out >= 0 ? out : null_out, 1) < 0) e = errno;
    if (!e && ::dup2(err >= 0 ? err : null_out, 2) < 0) e = errno;
    if (!e) e = proc::exec_first(g_candidates, g_argv, g_env);
    long w = ::write(report[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  int fork_err = errno;
  ::close(report[1]);
  for (int fd : {in, out, err})
    if (fd >= 0) ::close(fd);
  if (shell < 0) {
    g_send(control, kFailed, fork_err, 0);
    ::_exit(0);
  }
  int child_err = 0;
  long r;
  do r = ::read(report[0], &child_err, sizeof child_err);
  while (r < 0 && errno == EINTR);
  ::close(report[0]);
  if (r == static_cast<long>(sizeof child_err)) {
    ::waitpid(shell, nullptr, 0);
    g_send(control, kFailed, child_err, 0);
    ::_exit(0);
  }
  g_send(control, kStarted, shell, ::getpid());

  const pid_t self = ::getpid();
  for (;;) {
    pollfd fds[2] = {{control, POLLIN, 0}, {sigfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      signalfd_siginfo info;
      while (::read(sigfd, &info, sizeof info) > 0) {
      }
      int status = 0;
      for (pid_t dead; (dead = ::waitpid(-1, &status, WNOHANG)) > 0;)
        if (dead == shell)
          g_send(control, kExited, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), 0);
    }
    if (fds[0].revents) {
      KeeperMsg m{};
      long n = ::recv(control, &m, sizeof m, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // the program let go of the service, or is gone
      if (m.op == kKill) {
        g_end_below(&self, 1, true, 2000);
        g_send(control, kKilled, 0, 0);
      }
    }
  }
  g_end_below(&self, 1, true, 2000);
  ::_exit(0);
}

// Reads a start's exec parts out of g_msg (`len` bytes, the record first) into the argument
// tables; false when they do not hold together.
bool g_parse_spawn(long len) {
  if (len < static_cast<long>(sizeof(Record) + 3 * sizeof(std::uint32_t))) return false;
  g_msg[len] = 0;
  std::uint32_t counts[3];
  std::memcpy(counts, g_msg + sizeof(Record), sizeof counts);
  if (counts[0] < 1 || counts[0] > kMaxArgs || counts[1] > kMaxEnv || counts[2] < 1 || counts[2] > kMaxCandidates)
    return false;
  char* p = g_msg + sizeof(Record) + sizeof counts;
  char* end = g_msg + len;
  auto next = [&]() -> char* {
    char* at = p;
    while (p < end && *p) ++p;
    if (p >= end) return nullptr;
    ++p;
    return at;
  };
  if (!next()) return false;  // the folder
  char** tables[3] = {g_argv, g_env, g_candidates};
  for (int t = 0; t < 3; ++t) {
    for (std::uint32_t i = 0; i < counts[t]; ++i)
      if (!(tables[t][i] = next())) return false;
    tables[t][counts[t]] = nullptr;
  }
  return true;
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

int g_sock = -1;
int g_sigfd = -1;

// Takes one packet from the program; false once the program is gone.
bool g_serve(int serve_starts) {
  Record rec{};
  iovec iov{&rec, sizeof rec};
  alignas(cmsghdr) char control[CMSG_SPACE(5 * sizeof(int))];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  long n = ::recvmsg(g_sock, &mh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  int fds[5] = {-1, -1, -1, -1, -1};
  int nfds = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      for (int i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (nfds < 5)
          fds[nfds++] = fd;
        else
          ::close(fd);
      }
    }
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
  } else if (rec.op == kSpawn && nfds >= 2) {
    // The streams come in the order of the flags: input, output, error.
    int control_fd = fds[0], in = -1, out = -1, err = -1, k = 2;
    // The exec parts, read whole into g_msg.
    long len = -1;
    struct stat st {};
    if (::fstat(fds[1], &st) == 0 && st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= kMaxSpawnBytes) {
      len = 0;
      while (len < st.st_size) {
        long r = ::pread(fds[1], g_msg + len, static_cast<std::size_t>(st.st_size - len), len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        len += r;
      }
      if (len != st.st_size) len = -1;
    }
    if (rec.pid & kHasIn) in = k < nfds ? fds[k++] : -2;
    if (rec.pid & kHasOut) out = k < nfds ? fds[k++] : -2;
    if (rec.pid & kHasErr) err = k < nfds ? fds[k++] : -2;
    if (!serve_starts) {
      g_send(control_fd, kFailed, EPERM, 0);
    } else if (in == -2 || out == -2 || err == -2 || len < 0 || !g_parse_spawn(len)) {
      g_send(control_fd, kFailed, EINVAL, 0);
    } else {
      pid_t keeper = g_fork();
      if (keeper == 0) {
        ::close(g_sock);
        ::close(g_sigfd);
        ::close(fds[1]);  // the exec parts are in g_msg now
        keeper_main(control_fd, in, out, err);
      }
      if (keeper < 0) g_send(control_fd, kFailed, errno, 0);
    }
  }
  // The keeper has its copies.
  for (int i = 0; i < nfds; ++i) ::close(fds[i]);
  return true;
}

[[noreturn]] void guardian_main(int sock) {
  ::setsid();
  ::prctl(PR_SET_NAME, "pm-guardian", 0, 0, 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int s : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1})
    ::sigaction(s, &ign, nullptr);
  // Deaths below us and the program's end come through a descriptor, beside the program's socket.
  sigset_t watched;
  ::sigemptyset(&watched);
  ::sigaddset(&watched, SIGCHLD);
  ::sigaddset(&watched, SIGUSR2);
  ::sigprocmask(SIG_SETMASK, &watched, nullptr);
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
  g_sock = sock;
  g_sigfd = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  // The kernel tells us of the program's death too (the signal comes when the thread that forked
  // us ends, so the parent is checked): a socket kept open by a stray copy cannot hide it.
  ::prctl(PR_SET_PDEATHSIG, SIGUSR2, 0, 0, 0);
  bool gone = ::getppid() != g_program;
  // Without a cgroup the services are started here, below a subreaper of our own.
  Ready ready{0, 0};
  if (!g_cgroup_dir[0]) {
    ready.subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    ready.err = ready.subreaper ? 0 : errno;
  }
  if (g_sigfd < 0) ready = Ready{0, errno};
  long w = ::send(sock, &ready, sizeof ready, MSG_NOSIGNAL);
  (void)w;

  while (!gone) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {g_sigfd, POLLIN, 0}};
    int nfds = g_sigfd >= 0 ? 2 : 1;
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (nfds == 2 && fds[1].revents) {
      signalfd_siginfo info;
      while (::read(g_sigfd, &info, sizeof info) == static_cast<long>(sizeof info))
        if (info.ssi_signo == SIGUSR2 && ::getppid() != g_program) gone = true;
      // Keepers, and whatever comes back to us when a keeper is gone: none is left a zombie.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    if (fds[0].revents && !g_serve(ready.subreaper)) gone = true;
  }

  for (int i = 0; i < g_tracked_count; ++i) ::kill(-g_tracked[i], SIGSTOP);
  g_end_below(g_tracked, g_tracked_count, false, 4);
  for (int i = 0; i < g_tracked_count; ++i) {
    ::kill(-g_tracked[i], SIGKILL);
    ::kill(g_tracked[i], SIGKILL);
  }
  // The services' keepers and everything below them.
  const pid_t self = ::getpid();
  g_end_below(&self, 1, true, 2000);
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
  bool guardian_lost = false;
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
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    log::warn(kTarget, "[jobs] garde impossible : " + proc::os_error(errno));
    j.initialised = true;
    return;
  }
  g_program = ::getpid();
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
    // The guardian says whether it can hold the services: a subreaper of its own.
    Ready ready{0, EIO};
    pollfd pfd{j.sock, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) == 1 && ::recv(j.sock, &ready, sizeof ready, 0) == static_cast<ssize_t>(sizeof ready))
      j.subreaper = ready.subreaper == 1;
    else
      ready.err = ETIMEDOUT;
    if (!j.cgroup_ok) {
      if (j.subreaper)
        log::warn(kTarget, "[jobs] pas de cgroup : services tenus en sous-moissonneur (PR_SET_CHILD_SUBREAPER)");
      else
        log::warn(kTarget, "[jobs] pas de cgroup, sous-moissonneur refusé : " + proc::os_error(ready.err));
    }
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
      if (j.sock < 0 || !j.subreaper || j.guardian_lost) return nullptr;
      // A guardian killed from outside starts nothing more: the services start as our own
      // children again, held by their process groups.
      pollfd pfd{j.sock, 0, 0};
      if (::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR))) {
        log::warn(kTarget, "[jobs] garde disparu : services lancés sans sous-moissonneur");
        j.guardian_lost = true;
        return nullptr;
      }
      std::unique_ptr<JobGroup> g(new JobGroup());
      g->held_ = true;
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
  // The keeper sees its socket close: it ends what is left of the group, and itself.
  if (control_ >= 0) ::close(control_);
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
  {
    std::lock_guard jl(j.m);
    ssize_t n;
    do n = ::sendmsg(j.sock, &mh, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof rec)) {
      int e = n < 0 ? errno : EIO;
      if (e == EPIPE || e == ECONNRESET || e == ECONNREFUSED) {
        if (!j.guardian_lost) log::warn(kTarget, "[jobs] garde disparu : services lancés sans sous-moissonneur");
        j.guardian_lost = true;
      }
      return Err(proc::os_error(e));
    }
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
  control_ = std::exchange(control.ours, -1);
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
      keeper_gone_ = true;  // killed from outside: what it held went to the guardian
      return;
    }
    if (m.op == kExited) code_ = m.a;
    if (m.op == kKilled) killed_ = true;
  }
}

std::optional<int> JobGroup::shell_code() const {
  std::lock_guard lock(m_);
  pump(0);
  // A keeper gone without a word leaves a shell that no one can tell of: ended, by a kill.
  if (!code_ && keeper_gone_ && control_ >= 0) code_ = 128 + SIGKILL;
  return code_;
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

}  // namespace

std::vector<pid_t> JobGroup::members() const {
  if (held_) {
    {
      std::lock_guard lock(m_);
      pump(0);
      // The keeper lives as long as its socket says so: its number is still its own.
      if (control_ < 0 || keeper_gone_) return {};
    }
    auto all = scan_processes();
    std::unordered_map<pid_t, std::vector<std::size_t>> children;
    for (std::size_t i = 0; i < all.size(); ++i) children[all[i].ppid].push_back(i);
    std::vector<pid_t> out, todo{keeper_};
    while (!todo.empty() && out.size() < 100000) {
      pid_t p = todo.back();
      todo.pop_back();
      auto it = children.find(p);
      if (it == children.end()) continue;
      for (std::size_t i : it->second) {
        if (!all[i].zombie) out.push_back(all[i].pid);
        todo.push_back(all[i].pid);
      }
    }
    return out;
  }
  return dir_.empty() ? std::vector<pid_t>{} : cgroup_members(dir_);
}

bool JobGroup::has_members() const { return !members().empty(); }

void JobGroup::kill_all() const {
  if (held_) {
    std::lock_guard lock(m_);
    if (control_ < 0 || keeper_gone_) return;
    killed_ = false;
    KeeperMsg m{kKill, 0, 0};
    if (::send(control_, &m, sizeof m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m)) return;
    // The keeper answers once the last of them is gone (and reaped).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!killed_ && !keeper_gone_ && std::chrono::steady_clock::now() < until) pump(100);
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

bool job_guardian_lost() {
  Job& j = job();
  std::lock_guard lock(j.m);
  return j.guardian_lost;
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
