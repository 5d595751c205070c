#include "platform/proc_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pm::proc {

namespace {

// Reads one stat file into `e`. The command name may hold blanks and parentheses, so the fields
// are read after the last ')': the state (field 3), then numbers up to the start time (field 22).
bool read_stat(const char* path, pid_t pid, ProcEntry& e) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  const char* rp = std::strrchr(buf, ')');
  if (!rp || rp[1] != ' ' || !rp[2]) return false;
  e = ProcEntry{};
  e.pid = pid;
  e.state = rp[2];
  // Fields 4 to 22; those a short line lacks stay 0.
  long long v[19] = {};
  int got = 0;
  for (const char* p = rp + 3; got < 19;) {
    char* end = nullptr;
    long long x = std::strtoll(p, &end, 10);
    if (end == p) break;
    v[got++] = x;
    p = end;
  }
  if (got < 3) return false;
  e.ppid = static_cast<pid_t>(v[0]);
  e.pgrp = static_cast<pid_t>(v[1]);
  e.sid = static_cast<pid_t>(v[2]);
  e.threads = static_cast<long>(v[16]);
  e.start = static_cast<unsigned long long>(v[18]);
  return true;
}

}  // namespace

std::optional<ProcEntry> read_process(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  ProcEntry e;
  if (pid <= 0 || !read_stat(path, pid, e)) return std::nullopt;
  return e;
}

unsigned long long process_start(pid_t pid) {
  auto e = read_process(pid);
  return e ? e->start : 0;
}

ProcTable scan_processes() {
  ProcTable t;
  DIR* d = ::opendir("/proc");
  if (!d) return t;
  char path[64];
  while (auto* ent = ::readdir(d)) {
    if (ent->d_name[0] < '1' || ent->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%.20s/stat", ent->d_name);
    ProcEntry e;
    if (read_stat(path, static_cast<pid_t>(std::atoi(ent->d_name)), e)) t.all.push_back(e);
  }
  ::closedir(d);
  t.children.reserve(t.all.size());
  for (std::size_t i = 0; i < t.all.size(); ++i) t.children[t.all[i].ppid].push_back(i);
  return t;
}

}  // namespace pm::proc
