#pragma once
// The services supervisor: a project's declared services and commands (`services.json`),
// their start under locks, output capture with port detection, status and readiness verdicts,
// stopping, install plans and the agent's proposal of services.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace pm {

class CommandTable;
struct Store;

// ---- Declarations (service_file.cpp)

enum class Kind { Service, Build, Check };

struct Service {
  std::string id;
  std::string name;
  std::string dir;  // relative to the project root; empty: the root
  std::string command;
  std::optional<std::uint16_t> port;
  std::string description;
  Kind kind = Kind::Service;
  std::vector<std::string> locks;

  bool operator==(const Service&) const = default;
};

const char* service_kind_value(Kind k);
Service clone_service(const Service& s);
ojson service_to_json(const Service& s);
// Records from the page's arguments (the JSON is already parsed, so messages carry no position).
Result<Service> service_from_json(const json& v);
Result<std::vector<Service>> services_from_json(const json& v);
// A whole `services.json` text ({"services": [...]}); messages name the key or value and end
// with the line and column.
Result<std::vector<Service>> parse_service_file(std::string_view text);
// The file's bytes: two-space indent, every key of every record, no final line feed.
Result<std::string> service_file_text(const std::vector<Service>& services);
// A list as the page reads it: one record a service, in order.
ojson services_to_json(const std::vector<Service>& list);

Result<fs::path> project_root_for(Store& store, const std::string& project_id);
Result<fs::path> services_path(Store& store, const std::string& project_id);
Result<std::vector<Service>> load_services(Store& store, const std::string& project_id);
Result<std::vector<Service>> declared_services(Store& store, const std::string& project_id);
Result<void> services_write(Store& store, const std::string& project_id, const std::vector<Service>& services);

struct StartOutcome {
  enum Type { Started, AlreadyRunning, Blocked } type = Started;
  std::string lock, by_id, by_name;
  std::int64_t since = 0;
};
ojson outcome_to_json(const StartOutcome& o);
const char* outcome_name(const StartOutcome& o);  // "Started", "AlreadyRunning", "Blocked"

// ---- The supervisor: its threads (supervisor.cpp), starts and their end (service_start.cpp), locks
// and waits (service_locks.cpp), port probes (service_ports.cpp)

struct OutputBuffer {
  static constexpr std::size_t kMaxLines = 400;
  std::mutex m;
  std::deque<std::string> lines;
  // Output readers of this start still draining their pipes, and the end notes held back until
  // the last of them is done: the notes must follow the process's last output.
  // A child left behind may keep a pipe open for good; past kEndNoteWaitMs the note is shown
  // anyway, at the next read.
  static constexpr std::int64_t kEndNoteWaitMs = 2000;
  int open_readers = 0;
  std::vector<std::string> end_notes;
  std::int64_t end_note_at = 0;
  void push(std::string line);  // caller holds m
};

struct PortCell {
  std::mutex m;
  std::optional<std::uint16_t> port;
};

class JobGroup;

struct RunningService {
  proc::Pid pid = -1;  // the shell that runs the command; also its process group
  // Everything the command started, detached or not: a cgroup, or a keeper below the guardian;
  // none where neither can be had (then the process group and the shell's descendants are all
  // we know of).
  std::shared_ptr<JobGroup> group;
  // The shell's exit code once it has ended and been reaped while the rest of its group runs on.
  std::optional<std::int32_t> shell_code;
  // The declared port already answered before the start: another program holds it, and only a
  // listener of this service's own processes makes it ready.
  bool port_taken_at_start = false;
  std::vector<std::string> locks;
  std::string name;
  std::int64_t started_at = 0;
  // A build's or a check's verdict comes with its shell's end; a dev service runs while any of
  // its group lives.
  Kind kind = Kind::Service;
};

// A start the page asked for while another service held one of its locks: the supervisor makes
// it as soon as the lock frees, whatever the page shows meanwhile.
struct WaitingStart {
  std::string key;
  std::string project_id;
  Service service;
  StartOutcome blocked;  // the holder last seen
  // The service was in services.json when the wait began: once the file no longer declares it,
  // whoever rewrote the file, the wait is dropped. (An install plan is declared nowhere.)
  bool declared = false;
};

// Probes of service ports, shared by every caller: one connection attempt per service at a
// time, its answer reused for kFreshMs (a new start forgets it). A port that answered within kGraceMs and whose probe
// only ran out of time (our own load filling a small accept queue) still counts as answering; a refused connection
// counts at once.
struct PortProbes {
  static constexpr std::int64_t kFreshMs = 1000;
  static constexpr std::int64_t kGraceMs = 5000;
  struct Entry {
    std::uint16_t port = 0;
    bool busy = false;
    std::int64_t at = 0;  // when the last answer came; 0: never
    bool answers = false;
    std::int64_t answered_at = 0;
  };
  std::mutex m;
  std::condition_variable cv;
  std::unordered_map<std::string, Entry> services;  // by service key
  bool answers(const std::string& key, std::uint16_t port);
  void forget(const std::string& key);
};

// Lock order: running, then last_exit (always together, in that order), then buffers, ports or
// waiting (never two of them), then one buffer's or port cell's own lock.
struct Supervisor {
  std::mutex running_m;
  std::unordered_map<std::string, RunningService> running;
  std::mutex last_exit_m;
  std::unordered_map<std::string, std::int32_t> last_exit;
  std::mutex buffers_m;
  std::unordered_map<std::string, std::shared_ptr<OutputBuffer>> buffers;
  std::mutex ports_m;
  std::unordered_map<std::string, std::shared_ptr<PortCell>> ports;
  // Starts waiting for a lock, oldest first, and whether the thread that makes them runs.
  std::mutex waiting_m;
  std::vector<WaitingStart> waiting;
  bool waiter_running = false;
  PortProbes probes;

  // Output readers and run waiters still alive; at exit they are given a moment to flush.
  std::mutex threads_m;
  std::condition_variable threads_cv;
  int live_threads = 0;
  std::atomic<bool> closing{false};

  // Waits until every reader and waiter has ended, or the time runs out; true when none is left.
  bool wait_threads(std::chrono::milliseconds limit);
  // Sleeps, or returns early (true) once the program is closing.
  bool sleep_or_closing(std::chrono::milliseconds d);
};

std::string service_key(const std::string& project_id, const std::string& service_id);
// Starts a detached thread counted among the supervisor's live threads; false, and logged with
// `failure` in front of the system's reason, when it cannot be created.
bool spawn_counted(Supervisor& sup, const std::string& failure, std::function<void()> body);

Result<StartOutcome> start_service(const AppHandle& app, Store& store, Supervisor& sup, const std::string& project_id,
                                   const Service& service);
// The page's start: a start refused by a lock waits in the supervisor and is made when the lock
// frees (a stop of the waiting service, a new start of it, or its removal from services.json,
// drops the wait).
Result<StartOutcome> start_or_wait(const AppHandle& app, Store& store, Supervisor& sup, const std::string& project_id,
                                   const Service& service);
// Caller holds running and last_exit.
void reap_exited(Supervisor& sup);
// What keeps a start from being made now: the key already running, or another service of the
// project holding one of `locks`; nothing when it may go. Caller holds running.
std::optional<StartOutcome> check_locks(Supervisor& sup, const std::string& project_id, const std::string& key,
                                        const std::vector<std::string>& locks);
std::vector<std::pair<std::string, std::optional<std::int32_t>>> project_process_snapshot(
    Supervisor& sup, const std::string& project_id);

// ---- Output capture (service_output.cpp)

std::string strip_ansi(std::string_view text);
std::optional<std::uint16_t> detect_port(std::string_view clean_line);
void append_service_line(Supervisor& sup, const std::string& key, const std::string& text);
// The note that a start has ended: added once its output readers have drained the pipes.
void append_end_line(Supervisor& sup, const std::string& key, const std::string& text);
// Waits until the readers of the key's last start have drained its pipes (at most
// OutputBuffer::kEndNoteWaitMs, less when the program closes).
void wait_output_drained(Supervisor& sup, const std::string& key);
std::vector<std::string> service_logs(Supervisor& sup, const std::string& project_id, const std::string& service_id);
// A service id names its log file only when it is a plain file name.
bool plain_file_name(std::string_view id);

struct LogFile;
// One reader of `buffer` has finished; the last one adds the held-back end note.
void reader_done(OutputBuffer& buffer);
// Reads one pipe of a start until it ends (the body of each reader thread).
void service_line_reader(AppHandle app, int fd, std::shared_ptr<OutputBuffer> buffer, std::shared_ptr<LogFile> log,
                         std::shared_ptr<PortCell> port, std::string key);
// Opens `<id>.log` for a start (after moving the previous one to `<id>.prev.log`).
std::shared_ptr<LogFile> open_service_log(const fs::path& logs_folder, const std::string& service_id);

// ---- Stopping (service_start.cpp)

void stop_service(const AppHandle& app, Supervisor& sup, const std::string& project_id, const std::string& service_id);
void stop_all_services(Supervisor& sup);

// ---- Status and verdicts (service_status.cpp)

struct ServiceStatus {
  std::string id;
  bool running = false;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> started_at;
  std::optional<std::int32_t> last_exit;
  std::optional<bool> ready;
  std::optional<std::uint16_t> detected_port;
  // The port answers, but another program holds it (it answered before the start).
  bool port_taken = false;
  // Its keeper was killed from outside: its processes run on, held from the program's record,
  // and a stop ends them.
  bool holder_lost = false;
  // The lock and holder a start waiting for its lock last saw.
  std::optional<StartOutcome> waiting;
};
ojson status_to_json(const ServiceStatus& s);
std::vector<ServiceStatus> service_statuses(Supervisor& sup, const std::string& project_id,
                                            const std::vector<Service>& services);

struct Verdict {
  enum Type { Ready, Exited, Finished, TimedOut, NoPort } type;
  std::optional<std::int32_t> code;  // Exited (when it ended by itself) and Finished
};
Verdict wait_for_verdict(Supervisor& sup, const std::string& project_id, const Service& service,
                         std::chrono::nanoseconds timeout);

// ---- Install plans (service_plans.cpp) and the agent's proposal (service_analysis.cpp)

std::optional<Service> install_plan_for(const fs::path& root, const Service& service);

std::optional<std::string_view> extract_json_object(std::string_view text);
extern const char* const kServicesPrompt;
Result<std::vector<Service>> services_analyze(const AppHandle& app, Store& store, const std::string& project_id);

// Every command of the folder, the services' and the runs' (commands.cpp).
void register_processes_commands(CommandTable& table);

}  // namespace pm
