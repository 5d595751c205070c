#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/job_parts.hpp"

// The guardian: forked from the program at the job's first use, it outlives the program's end
// however it comes, then ends every recorded process group, everything below itself and the
// job's cgroup. It runs in a forked copy of the program without exec, so everything it does
// uses only async-signal-safe system calls and memory prepared before the fork.

namespace pm::jobs {

char g_cgroup_dir[4096];
pid_t g_program = -1;
char* g_argv[kMaxArgs + 1];
char* g_env[kMaxEnv + 1];
char* g_candidates[kMaxCandidates + 1];
const char* g_title = "";
const char* g_cwd = "";
char* g_arg_area = nullptr;
std::size_t g_arg_len = 0;

namespace {

constexpr int kMaxTracked = 16384;
constexpr int kMaxProcs = 65536;
pid_t g_tracked[kMaxTracked];
int g_tracked_count = 0;
pid_t g_scan_pid[kMaxProcs];
pid_t g_scan_ppid[kMaxProcs];
char g_scan_state[kMaxProcs];
bool g_scan_mark[kMaxProcs];
alignas(8) char g_msg[kMaxSpawnBytes + 64];  // a start's exec parts
int g_sock = -1;
int g_sigfd = -1;

// pid, parent and state of every process, into the static tables; the count. Not the program's
// scanner (proc_scan.hpp): that one allocates, and this runs in the forked copy.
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

}  // namespace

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

namespace {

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

}  // namespace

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

// ---- Its start, on the program's side.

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

}  // namespace pm::jobs
