#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/job_parts.hpp"

// The job's cgroup v2 sub-tree: made inside the program's own cgroup where the system lets us,
// one folder for the job and one inside it for each service; read, and ended.

namespace pm::jobs {

namespace {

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

std::atomic<unsigned> g_group_counter{0};

}  // namespace

// Run by the guardian at the program's end: async-signal-safe, as the guardian is.
void g_kill_cgroup() {
  if (!g_cgroup_dir[0]) return;
  g_kill_sub_cgroups();
  g_kill_one_cgroup(g_cgroup_dir);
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

// The pids a cgroup.procs file lists now.
std::vector<pid_t> cgroup_members(const std::filesystem::path& dir) {
  std::vector<pid_t> out;
  std::ifstream in(dir / "cgroup.procs");
  long pid;
  while (in >> pid)
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
  return out;
}

std::filesystem::path service_cgroup_dir(const std::filesystem::path& parent, std::string_view name) {
  // A readable name for whoever looks at the tree, never a path.
  std::string safe;
  for (char c : name) {
    if (safe.size() >= 40) break;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    safe.push_back(plain ? c : '_');
  }
  return parent / ("svc-" + std::to_string(++g_group_counter) + "-" + safe);
}

void kill_cgroup(const std::filesystem::path& dir) {
  int fd = ::open((dir / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  bool killed = false;
  if (fd >= 0) {
    killed = ::write(fd, "1", 1) == 1;
    ::close(fd);
  }
  for (int tries = 0; tries < 200; ++tries) {
    auto members = cgroup_members(dir);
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

}  // namespace pm::jobs
