#include "platform/jobs.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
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
// counts, the keeper's title and the strings), then the standard streams that its flags name.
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
// kEmpty: the keeper has no child left, so nothing of the service lives (every orphan below it
// comes back to it); said once.
enum : std::int32_t { kStarted = 1, kFailed = 2, kExited = 3, kKill = 4, kKilled = 5, kEmpty = 6 };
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
const char* g_title = "";  // a start's: the keeper's title
const char* g_cwd = "";
// The program's command-line area, which ps shows: a holder writes what it is over its copy.
char* g_arg_area = nullptr;
std::size_t g_arg_len = 0;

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

// What ps and a task manager show for this process: `title`, in place of the program's command
// line (cut to the room the program's arguments left).
void g_set_title(const char* title) {
  if (!g_arg_area || g_arg_len < 2) return;
  std::size_t n = 0;
  for (; title[n] && n < g_arg_len - 1; ++n) g_arg_area[n] = title[n];
  for (std::size_t i = n; i < g_arg_len; ++i) g_arg_area[i] = 0;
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
  g_set_title(g_title);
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
    if (*g_cwd && ::chdir(g_cwd) != 0) e = errno;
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
  bool empty = false;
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
      pid_t dead;
      while ((dead = ::waitpid(-1, &status, WNOHANG)) > 0)
        if (dead == shell)
          g_send(control, kExited, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), 0);
      if (dead < 0 && errno == ECHILD && !empty) {
        empty = true;
        g_send(control, kEmpty, 0, 0);
      }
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
  if (!(g_title = next()) || !(g_cwd = next())) return false;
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
  g_set_title("pellow-marsk: guardian of its services");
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
  std::mutex m;        // the socket, the tracked children and the cgroup fd
  std::mutex renew_m;  // one replacement of a dead guardian at a time
  std::atomic<bool> initialised{false};
  int sock = -1;
  pid_t guardian = -1;
  // Every child attached and not forgotten since: a new guardian is told of each. With its start
  // time, by which a number that came free and went to another process is told apart.
  std::vector<pid_t> tracked;
  std::unordered_map<pid_t, unsigned long long> tracked_start;
  int cgroup_procs = -1;  // never closed: a child may be writing itself into it right now
  int cgroup_dir = -1;    // never closed either: a child may be created in it right now
  bool cgroup_ok = false;
  bool subreaper = false;
  bool guardian_lost = false;  // gone, and no new one could be started
  std::optional<std::filesystem::path> cgroup;
  int wake = -1;  // eventfd: the holders' watcher looks at its list again
};

Job& job() {
  static Job* j = new Job();  // lives for the process, like the guardian's socket
  return *j;
}

// Held groups with a keeper, for the holders' watcher; never destroyed, as the watcher runs to
// the process's very end.
struct Groups {
  std::mutex m;
  std::vector<std::weak_ptr<JobGroup>> list;
};
Groups& groups() {
  static Groups* g = new Groups();
  return *g;
}

void wake_watcher(Job& j) {
  if (j.wake < 0) return;
  std::uint64_t one = 1;
  long w = ::write(j.wake, &one, sizeof one);
  (void)w;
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

// Where the program's command line lies (/proc/self/stat, fields 48 to 51), for the holders to
// write their titles over: the environment's strings after it too, which a holder no longer reads
// (the kernel shows a title that runs on into them).
void find_arg_area() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  if (!std::getline(in, stat)) return;
  auto rp = stat.rfind(')');
  if (rp == std::string::npos) return;
  std::istringstream rest(stat.substr(rp + 1));
  std::string field;
  unsigned long long f[52] = {};
  for (int i = 3; i <= 51 && rest >> field; ++i) f[i] = std::strtoull(field.c_str(), nullptr, 10);
  unsigned long long start = f[48], end = f[49];
  if (f[50] == end && f[51] > end) end = f[51];
  if (start && end > start && end - start < (1u << 20)) {
    g_arg_area = reinterpret_cast<char*>(static_cast<std::uintptr_t>(start));
    g_arg_len = static_cast<std::size_t>(end - start);
  }
}

struct Forked {
  int sock = -1;
  pid_t pid = -1;
  Ready ready{0, EIO};
  int err = 0;
};

// Forks a guardian and waits for its first word: whether it can hold the services.
Forked fork_guardian() {
  Forked f;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    f.err = errno;
    return f;
  }
  g_program = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) guardian_main(sv[1]);
  int e = errno;
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    f.err = e;
    return f;
  }
  f.sock = sv[0];
  f.pid = pid;
  pollfd pfd{f.sock, POLLIN, 0};
  if (!(::poll(&pfd, 1, 5000) == 1 &&
        ::recv(f.sock, &f.ready, sizeof f.ready, 0) == static_cast<ssize_t>(sizeof f.ready)))
    f.ready = Ready{0, ETIMEDOUT};
  return f;
}

void send_locked(Job& j, std::int32_t op, pid_t pid);
unsigned long long start_time(pid_t pid);

// Caller holds j.m.
void track_locked(Job& j, pid_t pid) {
  if (std::find(j.tracked.begin(), j.tracked.end(), pid) != j.tracked.end()) return;
  j.tracked.push_back(pid);
  j.tracked_start[pid] = start_time(pid);
}

void untrack_locked(Job& j, pid_t pid) {
  std::erase(j.tracked, pid);
  j.tracked_start.erase(pid);
}

}  // namespace

// The holders' watcher: one thread that sees a guardian or a keeper die the moment it does,
// replaces a dead guardian, has the processes of a dead keeper taken back, and keeps what each
// keeper holds on record, so that a keeper killed without a word still leaves them found.
struct HolderWatch {
  static void run();
  // The keepers alive now, for a new guardian to hold.
  static std::vector<pid_t> keepers() {
    std::vector<pid_t> out;
    std::lock_guard l(groups().m);
    for (auto& w : groups().list)
      if (auto g = w.lock(); g && !g->notified_.load()) out.push_back(g->keeper_);
    return out;
  }
};

namespace {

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

struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  pid_t sid;
  bool zombie;
  unsigned long long start;  // since boot, in clock ticks: with the pid, a process's identity
  pid_t pgrp = 0;
};

bool parse_stat(const std::string& stat, pid_t pid, ProcEntry& e) {
  auto rp = stat.rfind(')');
  if (rp == std::string::npos || rp + 4 > stat.size()) return false;
  char state = stat[rp + 2];
  std::istringstream rest(stat.substr(rp + 3));
  long long v[20] = {};
  // ppid, pgrp, session, then up to starttime (field 22).
  for (int i = 0; i < 19 && (rest >> v[i]); ++i) {
  }
  e = ProcEntry{pid,
                static_cast<pid_t>(v[0]),
                static_cast<pid_t>(v[2]),
                state == 'Z' || state == 'X',
                static_cast<unsigned long long>(v[18]),
                static_cast<pid_t>(v[1])};
  return true;
}

bool read_entry(pid_t pid, ProcEntry& e) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  return std::getline(in, stat) && parse_stat(stat, pid, e);
}

unsigned long long start_time(pid_t pid) {
  ProcEntry e;
  return read_entry(pid, e) ? e.start : 0;
}

struct ProcTable {
  std::vector<ProcEntry> all;
  std::unordered_map<pid_t, std::vector<std::size_t>> children;
};

ProcTable scan_table() {
  ProcTable t;
  DIR* d = ::opendir("/proc");
  if (!d) return t;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    ProcEntry p;
    if (read_entry(static_cast<pid_t>(std::atol(e->d_name)), p)) t.all.push_back(p);
  }
  ::closedir(d);
  for (std::size_t i = 0; i < t.all.size(); ++i) t.children[t.all[i].ppid].push_back(i);
  return t;
}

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
    if (in[i] && !t.all[i].zombie) out.push_back(t.all[i]);
  return out;
}

// Sends `sig` to each process that is still the one listed (same pid, same start): a pidfd pins
// it, so a number reused meanwhile is never hit.
void signal_each(const std::vector<ProcEntry>& ps, int sig) {
  for (const auto& p : ps) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
    if (fd < 0) continue;
    ProcEntry now;
    if (read_entry(p.pid, now) && now.start == p.start) ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    ::close(fd);
  }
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
  ProcTable t = scan_table();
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
  if (ProcEntry e; read_entry(shell_, e)) shell_start_ = e.start;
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
  ProcTable scan = scan_table();
  Table t{&scan};
  auto found = record(t, lost_members(t));
  log::warn(kTarget, "[jobs] gardien du service " + name_ + " disparu (pid " + std::to_string(keeper_) +
                         ") : " + std::to_string(found.size()) + " processus repris");
}

std::vector<JobGroup::Seen> JobGroup::lost_members(const Table& tv) const {
  const ProcTable& t = *static_cast<const ProcTable*>(tv.table);
  std::vector<bool> in(t.all.size(), false);
  for (std::size_t i = 0; i < t.all.size(); ++i) {
    const auto& p = t.all[i];
    if (p.zombie || p.sid == keeper_sid_) continue;
    bool known = sessions_.count(p.sid) > 0;
    for (const auto& [pid, start] : snapshot_) known = known || (pid == p.pid && start == p.start);
    in[i] = known;
  }
  std::vector<Seen> out;
  for (const auto& p : with_descendants(t, std::move(in))) out.push_back({p.pid, p.sid, p.start});
  return out;
}

std::vector<JobGroup::Seen> JobGroup::kept_members(const Table& tv) const {
  const ProcTable& t = *static_cast<const ProcTable*>(tv.table);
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

std::vector<JobGroup::Seen> JobGroup::record(const Table&, std::vector<Seen> found) const {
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

std::vector<JobGroup::Seen> JobGroup::current(const Table& t) const {
  if (control_ < 0) return {};
  return record(t, keeper_gone_ ? lost_members(t) : kept_members(t));
}

std::optional<int> JobGroup::shell_code() const {
  std::lock_guard lock(m_);
  pump(0);
  if (!code_ && keeper_gone_ && control_ >= 0) {
    // Nobody is left to tell its end: ended by a kill, once it is gone.
    ProcEntry now;
    bool alive = read_entry(shell_, now) && !now.zombie && now.start == shell_start_;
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
  ProcTable t = scan_table();
  Table tv{&t};
  for (const auto& g : groups) {
    if (!g || !g->held_) continue;
    std::unique_lock lock(g->m_, std::defer_lock);
    if (wait)
      lock.lock();
    else if (!lock.try_lock())
      continue;
    g->pump(0);
    g->current(tv);
  }
}

std::vector<pid_t> JobGroup::members() const {
  if (held_) {
    std::lock_guard lock(m_);
    pump(0);
    ProcTable t = scan_table();
    std::vector<pid_t> out;
    for (const auto& p : current(Table{&t})) out.push_back(p.pid);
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
    ProcTable t = scan_table();
    auto found = current(Table{&t});
    if (found.empty()) return;
    std::vector<ProcEntry> ps;
    for (const auto& p : found) ps.push_back(ProcEntry{p.pid, 0, p.sid, false, p.start});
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
