#pragma once
// The Linux side of child processes: every child starts here, in a session of its own, with
// close-on-exec pipes; commands go through /bin/sh -c; only our own children are ever waited
// for; a tree is ended through its process group and every descendant found under /proc.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/files.hpp"

namespace pm::proc {

// A process number, for the folders above this one.
using Pid = pid_t;

// Where a child's standard output or standard error goes.
enum class Output { Pipe, Null };
// Where a child's standard input comes from: a pipe that we write, or /dev/null.
enum class Input { Pipe, Null };

struct SpawnSpec {
  std::filesystem::path program;                             // a path, or a bare name looked up in PATH
  std::vector<std::string> argv;                             // argv[0] included
  std::filesystem::path cwd;                                 // empty: ours
  std::vector<std::pair<std::string, std::string>> env_set;  // set over the program's own
  Input in = Input::Null;
  Output out = Output::Pipe;
  Output err = Output::Pipe;
  int cgroup_procs_fd = -1;  // the child writes itself there before exec (-1: stays put)
  // The cgroup's folder: the child is created straight inside it, which spares the write to
  // cgroup.procs (a migration that can wait out an RCU grace period, tens of milliseconds).
  // Where the kernel refuses that, the write to `cgroup_procs_fd` is made as before.
  int cgroup_dir_fd = -1;
};

// `/bin/sh -c <command>`: the command is handed to the shell as one argument, unchanged.
SpawnSpec shell_command(std::string command);

// What a start execs, resolved on our side: the environment is ours with `env_set` over it, and a
// bare program name becomes one candidate path per PATH entry (tried in order, as execvp does).
struct ExecParts {
  std::string cwd;
  std::vector<std::string> argv, env, candidates;
};
ExecParts exec_parts(const SpawnSpec& spec);
// Runs the first candidate that can be executed; the error of the search when none can. Only
// async-signal-safe calls: for a forked child.
int exec_first(char* const* candidates, char* const* argv, char* const* envp);
// In a forked child, before exec: no signal blocked and every one at its default, whatever the
// program set for itself. Only async-signal-safe calls.
void reset_child_signals();

struct Spawned {
  pid_t pid = -1;
  FileHandle in;   // write end of the input pipe, when asked for
  FileHandle out;  // read ends of the pipes asked for, close-on-exec
  FileHandle err;
  bool in_cgroup = false;  // created inside `cgroup_dir_fd`'s cgroup
};

// Starts the program in a session of its own (nothing can prompt on our terminal, and the
// group is the tree), every signal at its default. A failed chdir or exec in the child comes
// back through a close-on-exec pipe as the start's failure. The error is the system's text and
// its number ("No such file or directory (os error 2)").
Result<Spawned> spawn(const SpawnSpec& spec);

// How a watched run ended: by itself, past its time limit, or because its stop was raised.
enum class Ending { Exited, TimedOut, Stopped };

// What a child left when it ended: its exit code (128 + the signal that ended it) and the whole
// of each piped stream (empty for a stream not piped).
struct Finished {
  int code = 0;
  std::string out;
  std::string err;
  Ending ending = Ending::Exited;
};

// A stop that any thread raises once; runs watching it end their child's tree. Raising it again
// does nothing.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void raise();
  bool raised() const { return raised_.load(); }
  int fd() const { return fd_; }  // readable once raised; -1 when no eventfd could be had

 private:
  int fd_;
  std::atomic<bool> raised_{false};
};

// What ends a run early: past `limit` (none: as long as it takes) or once `stop` is raised, its
// process group is asked to end (SIGTERM, so that git removes its lock files) and, still there a
// second later, the whole tree is killed.
struct RunLimits {
  std::optional<std::chrono::milliseconds> limit;
  const StopSignal* stop = nullptr;
};

// Told of a watched run's child once it runs and once it has been reaped, so that a holder can
// keep it on record meanwhile (the job, which ends it with the program). Either may be empty.
struct RunHolder {
  std::function<void(const Spawned&)> started;
  std::function<void(pid_t)> reaped;
};

// Starts the child, reads its piped outputs to their end together (a child that fills one pipe
// while we wait on the other would otherwise hang), and waits for it. No time limit. The error is
// the start failure of `spawn`.
Result<Finished> run_to_end(const SpawnSpec& spec);
// The same with `input` written to the child's standard input (then closed), beside the reads.
Result<Finished> run_to_end(const SpawnSpec& spec, std::optional<std::string_view> input);
// The same, ended early as `limits` says; `Finished::ending` tells how it ended. A stop raised
// before the start starts nothing (code -1, `Ending::Stopped`).
Result<Finished> run_to_end(const SpawnSpec& spec, std::optional<std::string_view> input, const RunLimits& limits);
// The same, the child followed by `holder`.
Result<Finished> run_to_end(const SpawnSpec& spec, std::optional<std::string_view> input, const RunLimits& limits,
                            const RunHolder& holder);

// Writes all of `bytes` to a pipe. A reader that has gone gives "Broken pipe (os error 32)"
// rather than SIGPIPE: the signal is held back on this thread for the write and discarded.
Result<void> write_pipe(const FileHandle& pipe, std::string_view bytes);

// Exit status of our own child, without waiting: its code, or 128 + the signal that ended it.
// Nothing while it runs or when the wait fails.
std::optional<int> try_wait(pid_t pid);
// Waits for our own child to end (EINTR retried): its code as above; nothing when the wait fails.
std::optional<int> wait_child(pid_t pid);

// Every process whose chain of parents reaches `root` (not `root` itself), from /proc.
std::vector<pid_t> descendants(pid_t root);
// True while a process of that group exists (zombies do not count).
bool group_has_members(pid_t pgid);
// True when the process exists and is not a zombie.
bool process_alive(pid_t pid);

// Ends the child's whole tree: its process group, then every descendant, a few passes so that
// processes forked meanwhile go too. Failures are ignored; the child is not reaped here.
void kill_process_tree(pid_t pid);

// A TCP connection to 127.0.0.1:<port> opened within the time-out.
bool port_answers(std::uint16_t port, int timeout_ms = 150);
// The same attempt, telling a refusal (nobody listens) from a time-out (a full accept queue, or
// a loaded system).
enum class Probe { Answers, Refused, TimedOut };
Probe probe_port(std::uint16_t port, int timeout_ms = 150);

// Whose listening socket a TCP port is, as /proc tells it: one of `pids` holds it, another
// process does, or nothing says (no listening socket seen, or /proc unreadable).
enum class PortOwner { Ours, Theirs, Unknown };
PortOwner port_owner(std::uint16_t port, const std::vector<pid_t>& pids);

// The system error text with its number, for "cannot launch: " and the like.
std::string os_error(int err);

// Reads lines from a pipe through a fixed buffer. Each line (its LF removed) is capped: past
// `max_line` bytes the rest up to the next LF is dropped, so a child that never ends its line
// cannot grow our memory.
class LineReader {
 public:
  LineReader(int fd, std::size_t buffer_size = 8192, std::size_t max_line = 64 * 1024);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // The next line into `line`; false at the end of the stream or on a read error. A last line
  // without LF counts as a line.
  bool next(std::string& line);
  // True when the next `next()` would block on the pipe (nothing buffered).
  bool buffer_empty() const { return pos_ >= len_; }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::size_t max_line_;
  bool eof_ = false;
};

// Text of one output line: UTF-8 when it is valid; otherwise the locale's codeset through
// iconv when that is not UTF-8; otherwise UTF-8 with U+FFFD for each bad sequence.
std::string decode_output_line(std::string_view bytes);

}  // namespace pm::proc
