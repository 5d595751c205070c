#pragma once
// The program's one reader of /proc/<pid>/stat: a process's number, parent, group, session,
// state and start time, one at a time or for every process in one pass. (The guardian, forked
// without exec, keeps a scan of its own that allocates nothing.)

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

namespace pm::proc {

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t sid = 0;
  char state = 0;
  long threads = 0;
  unsigned long long start = 0;  // since boot, in clock ticks: with the pid, a process's identity
  // Exited, and not yet reaped (or being torn down).
  bool zombie() const { return state == 'Z' || state == 'X'; }
};

// The process as its stat file reads now; nothing when it is gone or the file cannot be read.
std::optional<ProcEntry> read_process(pid_t pid);
// Its start time, 0 when it cannot be read.
unsigned long long process_start(pid_t pid);

// Every process, in one pass over /proc, with each process's children by its parent's number.
struct ProcTable {
  std::vector<ProcEntry> all;
  std::unordered_map<pid_t, std::vector<std::size_t>> children;  // indexes into `all`
};
ProcTable scan_processes();

}  // namespace pm::proc
