#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/job_parts.hpp"
#include "platform/process.hpp"
#include "platform/resources.hpp"

namespace pm::jobs {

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

}  // namespace pm::jobs
