#include "platform/process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "core/text.hpp"
#include "platform/proc_scan.hpp"
#include "platform/resources.hpp"

extern char** environ;

namespace pm::proc {

std::string os_error(int err) {
  char buf[256];
  const char* msg = ::strerror_r(err, buf, sizeof buf);  // GNU form
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

SpawnSpec shell_command(std::string command) {
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.argv = {"sh", "-c", std::move(command)};
  return spec;
}

ExecParts exec_parts(const SpawnSpec& spec) {
  ExecParts p;
  p.cwd = spec.cwd.string();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : spec.env_set)
      if (k == name) replaced = true;
    if (!replaced) p.env.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env_set) p.env.push_back(k + "=" + v);
  p.argv = spec.argv;
  // A bare name is looked up in our PATH, as execvp does (its default when PATH is unset).
  std::string program = spec.program.string();
  if (program.find('/') != std::string::npos) {
    p.candidates.push_back(program);
  } else {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    for (;;) {
      auto colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      p.candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return p;
}

void reset_child_signals() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
}

int exec_first(char* const* candidates, char* const* argv, char* const* envp) {
  bool denied = false;
  for (; *candidates; ++candidates) {
    ::execve(*candidates, argv, envp);
    switch (errno) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return errno;
    }
  }
  return denied ? EACCES : errno;
}

namespace {

// Everything the child needs, built before fork: after it only async-signal-safe calls run.
struct ExecPlan {
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::vector<std::string> candidates;  // the program's path, or one per PATH entry
  std::vector<char*> candidate_ptrs;
  std::string cwd;
};

ExecPlan make_plan(const SpawnSpec& spec) {
  ExecPlan p;
  ExecParts parts = exec_parts(spec);
  p.cwd = std::move(parts.cwd);
  p.env_storage = std::move(parts.env);
  for (auto& s : p.env_storage) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  p.argv_storage = std::move(parts.argv);
  for (auto& a : p.argv_storage) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  p.candidates = std::move(parts.candidates);
  for (auto& c : p.candidates) p.candidate_ptrs.push_back(c.data());
  p.candidate_ptrs.push_back(nullptr);
  return p;
}

[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

int exec_candidates(const ExecPlan& plan) {
  return exec_first(plan.candidate_ptrs.data(), plan.argv.data(), plan.envp.data());
}

struct Pipe {
  FileHandle read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(os_error(errno));
  return Pipe{FileHandle(fds[0]), FileHandle(fds[1])};
}

// clone3's arguments, as the kernel reads them (struct clone_args).
struct CloneArgs {
  std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size, cgroup;
};

// A fork whose child starts inside the cgroup whose folder `cgroup_dir` is. -1 with errno when
// the kernel cannot (too old, cgroup v1, a refused cgroup): the caller forks as usual. The child
// runs only async-signal-safe calls before exec, as after fork.
// Under the sanitizers the plain fork stays: their runtimes get ready for a fork in their fork
// interceptor, which a raw clone3 goes around.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PM_RAW_CLONE3 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PM_RAW_CLONE3 0
#endif
#endif
#ifndef PM_RAW_CLONE3
#define PM_RAW_CLONE3 1
#endif

pid_t fork_into_cgroup(int cgroup_dir) {
#if defined(SYS_clone3) && PM_RAW_CLONE3
  constexpr std::uint64_t kCloneIntoCgroup = 0x200000000ULL;
  CloneArgs args{};
  args.flags = kCloneIntoCgroup;
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<std::uint64_t>(cgroup_dir);
  return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
#else
  (void)cgroup_dir;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

Result<Spawned> spawn(const SpawnSpec& spec) {
  ExecPlan plan = make_plan(spec);
  Pipe in, out, err;
  if (spec.in == Input::Pipe) in = TRY(make_pipe());
  if (spec.out == Output::Pipe) out = TRY(make_pipe());
  if (spec.err == Output::Pipe) err = TRY(make_pipe());
  Pipe report = TRY(make_pipe());

  bool in_cgroup = false;
  pid_t pid = -1;
  if (spec.cgroup_dir_fd >= 0) {
    pid = fork_into_cgroup(spec.cgroup_dir_fd);
    in_cgroup = pid >= 0;
  }
  if (!in_cgroup) pid = ::fork();
  if (pid == 0) {
    int report_fd = report.write.fd();
    // A session of its own: nothing can prompt on our terminal, and the group is the tree.
    ::setsid();
    if (!in_cgroup && spec.cgroup_procs_fd >= 0) {
      ssize_t ignored = ::write(spec.cgroup_procs_fd, "0", 1);
      (void)ignored;
    }
    reset_child_signals();
    restore_child_descriptor_limit();
    if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) child_fail(report_fd, errno);
    if (spec.in == Input::Pipe) {
      if (::dup2(in.read.fd(), 0) < 0) child_fail(report_fd, errno);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (devnull < 0 || ::dup2(devnull, 0) < 0) child_fail(report_fd, errno);
    }
    int null_out = -1;
    for (auto [fd, output, pipe] : {std::tuple{1, spec.out, out.write.fd()}, std::tuple{2, spec.err, err.write.fd()}}) {
      if (output == Output::Null) {
        if (null_out < 0) null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_out < 0) child_fail(report_fd, errno);
        pipe = null_out;
      }
      if (::dup2(pipe, fd) < 0) child_fail(report_fd, errno);
    }
    // Nothing else of ours goes past exec, not even what we inherited without close-on-exec.
    constexpr unsigned kCloseRangeCloexec = 4;
    ::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec);
    child_fail(report_fd, exec_candidates(plan));
  }
  int fork_errno = errno;
  // Our copies of the child's ends go, so that its exit closes the pipes.
  (void)in.read.close();
  (void)out.write.close();
  (void)err.write.close();
  (void)report.write.close();
  if (pid < 0) return Err(os_error(fork_errno));
  int child_err = 0;
  auto n = read_some(report.read, std::span<char>(reinterpret_cast<char*>(&child_err), sizeof child_err));
  if (n.ok() && *n == sizeof child_err) {
    wait_child(pid);
    return Err(os_error(child_err));
  }
  return Spawned{pid, std::move(in.write), std::move(out.read), std::move(err.read), in_cgroup};
}

Result<void> write_pipe(const FileHandle& pipe, std::string_view bytes) {
  sigset_t pipe_only, before;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  int err = 0;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(pipe.fd(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (err == EPIPE && !::sigismember(&before, SIGPIPE)) {
    // The signal our write raised is pending on this thread: take it before unblocking.
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (err != 0) return Err(os_error(err));
  return {};
}

Result<Finished> run_to_end(const SpawnSpec& spec) { return run_to_end(spec, std::nullopt); }

Result<Finished> run_to_end(const SpawnSpec& spec, std::optional<std::string_view> input) {
  return run_to_end(spec, input, RunLimits{});
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::raise() {
  if (raised_.exchange(true)) return;
  if (fd_ >= 0) {
    std::uint64_t one = 1;
    ssize_t r;
    do r = ::write(fd_, &one, sizeof one);
    while (r < 0 && errno == EINTR);
  }
}

Result<Finished> run_to_end(const SpawnSpec& spec, std::optional<std::string_view> input, const RunLimits& limits) {
  return run_to_end(spec, input, limits, RunHolder{});
}

Result<Finished> run_to_end(const SpawnSpec& spec, std::optional<std::string_view> input, const RunLimits& limits,
                            const RunHolder& holder) {
  using Clock = std::chrono::steady_clock;
  if (limits.stop && limits.stop->raised()) {
    Finished none;
    none.code = -1;
    none.ending = Ending::Stopped;
    return none;
  }
  SpawnSpec with = spec;
  if (input) with.in = Input::Pipe;
  auto started = Clock::now();
  Spawned child = TRY(spawn(with));
  if (holder.started) holder.started(child);
  // The input is written from a thread of its own while the outputs are read here: a child that
  // answers as it reads would otherwise fill its output pipe while we wait to write.
  std::thread writer;
  if (input && child.in.is_open())
    writer = std::thread([&child, bytes = *input] {
      (void)write_pipe(child.in, bytes);
      (void)child.in.close();
    });
  Finished done;
  std::vector<std::pair<int, std::string*>> streams;
  if (child.out.is_open()) streams.emplace_back(child.out.fd(), &done.out);
  if (child.err.is_open()) streams.emplace_back(child.err.fd(), &done.err);
  std::optional<Clock::time_point> deadline;
  if (limits.limit) deadline = started + *limits.limit;
  // Once the group was asked to end: when the tree is killed if it is still there, and when the
  // reads are given up (a process outside the tree may hold a pipe open).
  std::optional<Clock::time_point> grace, give_up;
  bool killed = false;
  auto end_early = [&](Ending why) {
    if (done.ending != Ending::Exited) return;
    done.ending = why;
    ::kill(-child.pid, SIGTERM);
    grace = Clock::now() + std::chrono::seconds(1);
  };
  auto until_ms = [](Clock::time_point at) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
  };
  char buf[65536];
  std::vector<pollfd> fds;
  while (!streams.empty()) {
    auto now = Clock::now();
    if (deadline && now >= *deadline) end_early(Ending::TimedOut);
    if (grace && !killed && now >= *grace) {
      kill_process_tree(child.pid);
      killed = true;
      give_up = Clock::now() + std::chrono::seconds(1);
    }
    if (give_up && Clock::now() >= *give_up) break;
    int timeout = -1;
    auto sooner = [&](std::optional<Clock::time_point> at) {
      if (!at) return;
      int ms = until_ms(*at);
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (done.ending == Ending::Exited) sooner(deadline);
    if (!killed) sooner(grace);
    sooner(give_up);
    fds.clear();
    for (auto& [fd, sink] : streams) fds.push_back({fd, POLLIN, 0});
    bool watch_stop = limits.stop && limits.stop->fd() >= 0 && done.ending == Ending::Exited;
    if (watch_stop) fds.push_back({limits.stop->fd(), POLLIN, 0});
    // Without an eventfd the stop is looked at every 100 ms instead.
    if (limits.stop && limits.stop->fd() < 0 && done.ending == Ending::Exited)
      timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (limits.stop && limits.stop->raised()) end_early(Ending::Stopped);
    for (std::size_t i = streams.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      ssize_t got;
      do got = ::read(fds[i].fd, buf, sizeof buf);
      while (got < 0 && errno == EINTR);
      if (got > 0) {
        streams[i].second->append(buf, static_cast<std::size_t>(got));
        continue;
      }
      // End of the stream (or a read error, which ends it too): stop watching it.
      streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  (void)child.out.close();
  (void)child.err.close();
  if (done.ending != Ending::Exited && !killed) {
    // The pipes closed; what is left of the group gets the rest of its second, then is killed.
    while (group_has_members(child.pid) && Clock::now() < *grace)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (group_has_members(child.pid) || process_alive(child.pid)) kill_process_tree(child.pid);
  }
  if (writer.joinable()) writer.join();
  // A wait that fails (SIGCHLD ignored somewhere) cannot tell the code: take it as a failure.
  done.code = wait_child(child.pid).value_or(-1);
  if (holder.reaped) holder.reaped(child.pid);
  return done;
}

namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::optional<int> try_wait(pid_t pid) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r != pid) return std::nullopt;
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) return std::nullopt;
  return exit_code(status);
}

std::optional<int> wait_child(pid_t pid) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r != pid || (!WIFEXITED(status) && !WIFSIGNALED(status))) return std::nullopt;
  return exit_code(status);
}

namespace {

std::vector<pid_t> descendants_in(const ProcTable& procs, pid_t root) {
  std::vector<pid_t> out, todo{root};
  std::set<pid_t> seen{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto it = procs.children.find(p);
    if (it == procs.children.end()) continue;
    for (std::size_t c : it->second)
      if (pid_t child = procs.all[c].pid; seen.insert(child).second) {
        out.push_back(child);
        todo.push_back(child);
      }
  }
  return out;
}

}  // namespace

std::vector<pid_t> descendants(pid_t root) { return descendants_in(scan_processes(), root); }

bool group_has_members(pid_t pgid) {
  for (const auto& p : scan_processes().all)
    if (p.pgrp == pgid && p.state != 'Z') return true;
  return false;
}

bool process_alive(pid_t pid) {
  auto p = read_process(pid);
  if (!p || p->state == 'X') return false;
  if (p->state != 'Z') return true;
  // A leader that has exited shows as a zombie while its other threads are still winding down;
  // until they are gone the process still holds its files (a pipe's far end stays open).
  return p->threads > 1;
}

void kill_process_tree(pid_t pid) {
  // Freeze first: a stopped process cannot fork, so the tree we then see is the whole tree.
  // Killing the root first would hand its children to init, out of reach of the /proc walk.
  std::set<pid_t> tree{pid};
  ::kill(-pid, SIGSTOP);
  ::kill(pid, SIGSTOP);
  for (int pass = 0; pass < 8; ++pass) {
    auto procs = scan_processes();
    bool grew = false;
    for (pid_t root : std::vector<pid_t>(tree.begin(), tree.end()))
      for (pid_t d : descendants_in(procs, root))
        if (tree.insert(d).second) {
          ::kill(d, SIGSTOP);
          grew = true;
        }
    for (const auto& p : procs.all)
      if (p.pgrp == pid && tree.insert(p.pid).second) {
        ::kill(p.pid, SIGSTOP);
        grew = true;
      }
    if (!grew) break;
  }
  ::kill(-pid, SIGKILL);
  for (pid_t p : tree) ::kill(p, SIGKILL);
  // SIGKILL lands asynchronously; callers count on the tree being gone when we return.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int wait_us = 200; std::chrono::steady_clock::now() < until; wait_us = std::min(wait_us * 2, 20000)) {
    bool any = false;
    for (pid_t p : tree)
      if (p != pid && process_alive(p)) any = true;
    if (!any) break;
    ::usleep(static_cast<useconds_t>(wait_us));
  }
}

namespace {

// The inodes of the listening TCP sockets (state 0A) on `port`, IPv4 and IPv6.
std::set<unsigned long> listening_inodes(std::uint16_t port) {
  std::set<unsigned long> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && inode != 0) out.insert(inode);
    }
  }
  return out;
}

}  // namespace

PortOwner port_owner(std::uint16_t port, const std::vector<pid_t>& pids) {
  auto inodes = listening_inodes(port);
  if (inodes.empty()) return PortOwner::Unknown;
  bool all_read = true;
  for (pid_t pid : pids) {
    auto dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      all_read = all_read && errno == ENOENT;  // a process gone meanwhile holds nothing
      continue;
    }
    char target[64];
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      auto link = dir + "/" + e->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
        ::closedir(d);
        return PortOwner::Ours;
      }
    }
    ::closedir(d);
  }
  return all_read ? PortOwner::Theirs : PortOwner::Unknown;
}

bool port_answers(std::uint16_t port, int timeout_ms) { return probe_port(port, timeout_ms) == Probe::Answers; }

Probe probe_port(std::uint16_t port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Probe::TimedOut;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Probe out = Probe::Refused;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r == 0) {
    out = Probe::Answers;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    if (n == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      out = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? Probe::Answers : Probe::Refused;
    } else {
      out = Probe::TimedOut;
    }
  } else if (errno == EAGAIN) {
    out = Probe::TimedOut;  // no local port or queue room left: load, not absence
  }
  ::close(fd);
  return out;
}

LineReader::LineReader(int fd, std::size_t buffer_size, std::size_t max_line)
    : fd_(fd), buf_(buffer_size), max_line_(max_line) {}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::next(std::string& line) {
  line.clear();
  bool got = false;
  for (;;) {
    if (pos_ < len_) {
      got = true;
      const char* start = buf_.data() + pos_;
      std::size_t avail = len_ - pos_;
      auto* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
      std::size_t take = lf ? static_cast<std::size_t>(lf - start) : avail;
      if (line.size() < max_line_) line.append(start, std::min(take, max_line_ - line.size()));
      if (lf) {
        pos_ += take + 1;
        return true;
      }
      pos_ = len_;
    }
    if (eof_) return got;
    ssize_t n;
    do n = ::read(fd_, buf_.data(), buf_.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      eof_ = true;  // a read error ends the stream as its end does
      return got;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
  }
}

namespace {

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int n;
    std::uint32_t cp;
    if ((*p & 0xE0) == 0xC0)
      n = 1, cp = *p & 0x1F;
    else if ((*p & 0xF0) == 0xE0)
      n = 2, cp = *p & 0x0F;
    else if ((*p & 0xF8) == 0xF0)
      n = 3, cp = *p & 0x07;
    else
      return false;
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n + 1;
  }
  return true;
}

// The locale's codeset when it is not UTF-8 (the counterpart of the console's code page).
const std::string& legacy_codeset() {
  static const std::string codeset = [] {
    std::string cs;
    locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc) {
      cs = ::nl_langinfo_l(CODESET, loc);
      ::freelocale(loc);
    }
    if (cs == "UTF-8" || cs == "utf8" || cs == "ANSI_X3.4-1968") cs.clear();  // C locale: ASCII
    return cs;
  }();
  return codeset;
}

std::optional<std::string> iconv_to_utf8(std::string_view bytes, const std::string& from) {
  iconv_t cd = ::iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* o = out.data();
  std::size_t out_left = out.size();
  std::size_t r = ::iconv(cd, &in, &in_left, &o, &out_left);
  ::iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

std::string decode_output_line(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  const auto& cs = legacy_codeset();
  if (!cs.empty())
    if (auto t = iconv_to_utf8(bytes, cs)) return *t;
  return lossy_utf8(bytes);
}

}  // namespace pm::proc
