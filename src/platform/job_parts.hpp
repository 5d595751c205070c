#pragma once
// The parts of the job that its files share, for platform's job files alone: the words between
// the program, the guardian and the keepers, the forked side's async-signal-safe calls and
// buffers, and the program's record of the job.

#include <errno.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/jobs.hpp"

namespace pm {

// The holders' watcher: one thread that sees a guardian or a keeper die the moment it does,
// replaces a dead guardian, has the processes of a dead keeper taken back, and keeps what each
// keeper holds on record, so that a keeper killed without a word still leaves them found.
struct HolderWatch {
  static void run();
  // The keepers alive now, for a new guardian to hold.
  static std::vector<pid_t> keepers();
};

namespace jobs {

constexpr const char* kTarget = "app_lib::jobs::imp";

// ---- Words, one a packet.

// To the guardian. A start carries, as rights, the keeper's end of the service's control
// socket, a memory file holding its exec parts (the record again, then the counts, the keeper's
// title and the strings), then the standard streams that its flags name.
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
// Between a service's keeper and the program.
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
constexpr int kMaxArgs = 4096;
constexpr int kMaxEnv = 8192;
constexpr int kMaxCandidates = 1024;

// ---- The forked side (the guardian and the keepers): a copy of the program without exec, so
// only async-signal-safe system calls and memory prepared before the fork.

extern char g_cgroup_dir[4096];  // the job's cgroup; empty: none
extern pid_t g_program;
// A start's parts, pointing into the guardian's copy of the message.
extern char* g_argv[kMaxArgs + 1];
extern char* g_env[kMaxEnv + 1];
extern char* g_candidates[kMaxCandidates + 1];
extern const char* g_title;  // the keeper's title
extern const char* g_cwd;
// The program's command-line area, which ps shows: a holder writes what it is over its copy.
extern char* g_arg_area;
extern std::size_t g_arg_len;

struct linux_dirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

void g_append(char* dst, std::size_t cap, const char* src);
long g_atol(const char*& p);
// What ps and a task manager show for this process: `title`, in place of the program's command
// line (cut to the room the program's arguments left).
void g_set_title(const char* title);
void g_sleep_ms(long ms);
// Ends every process below `roots`: all stopped first (a stopped process cannot fork), then
// killed, round after round until none is left. A subreaper among the roots reaps on the way,
// so that the dead are gone from /proc when this returns.
void g_end_below(const pid_t* roots, int root_count, bool reap, int max_rounds);
// A fork from the guardian or a keeper, without the program's atfork handlers.
pid_t g_fork();
void g_send(int fd, std::int32_t op, std::int32_t a, std::int32_t b);
// The job's cgroup and the services' inside it: ended and removed.
void g_kill_cgroup();

[[noreturn]] void guardian_main(int sock);
[[noreturn]] void keeper_main(int control, int in, int out, int err);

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

Job& job();
// The job, set up on first use.
Job& ready_job();
void wake_watcher(Job& j);
// Caller holds j.m.
void track_locked(Job& j, pid_t pid);
void untrack_locked(Job& j, pid_t pid);
void send_locked(Job& j, std::int32_t op, pid_t pid);
// The guardian behind `dead_sock` is gone: a new one takes its place. False when none could be
// started.
bool renew_guardian(Job& j, int dead_sock);
// Forgets the tracked numbers whose child is gone and whose group is empty.
void forget_gone(Job& j);

// Held groups with a keeper, for the holders' watcher; never destroyed, as the watcher runs to
// the process's very end.
struct Groups {
  std::mutex m;
  std::vector<std::weak_ptr<JobGroup>> list;
};
Groups& groups();

struct Forked {
  int sock = -1;
  pid_t pid = -1;
  Ready ready{0, EIO};
  int err = 0;
};
// Forks a guardian and waits for its first word: whether it can hold the services.
Forked fork_guardian();
// Where the program's command line lies, for the holders to write their titles over.
void find_arg_area();

// The job's cgroup v2 folder, made inside ours, on `j` (nothing where none can be had).
void make_cgroup(Job& j);
// A new service cgroup's folder name inside `parent`: a counter and `name` made safe.
std::filesystem::path service_cgroup_dir(const std::filesystem::path& parent, std::string_view name);
// The pids a cgroup.procs file lists now.
std::vector<pid_t> cgroup_members(const std::filesystem::path& dir);
// Ends every process of a service cgroup (cgroup.kill, or stop-then-kill each member where the
// kernel has none), waiting a moment until it is empty.
void kill_cgroup(const std::filesystem::path& dir);

}  // namespace jobs
}  // namespace pm
