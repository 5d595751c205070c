/*
 * Starts, watches and stops a project's commands, and answers the page's requests about them. A
 * start is checked against the locks of what runs, spawned with no mutex held, checked again and
 * recorded in the Supervisor, whose maps share keys made of project and service id. A start
 * refused for a lock joins a waiting list that one counted thread retries. Ends are noticed when a
 * caller reaps, so status reads, starts and snapshots each reap first. Where mutexes nest,
 * running_m comes first, then last_exit_m, then those of the buffers, ports or waiting starts.
 */
#include "processes/services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <thread>

#include "core/commands.hpp"
#include "core/log.hpp"
#include "core/ports/oneshot.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/jobs.hpp"
#include "platform/process.hpp"
#include "processes/command_bodies.hpp"
#include "projects/projects.hpp"

namespace pm {

namespace {
constexpr const char* kTarget = "app_lib::services";
}

// The key shared by the running, last_exit, buffers, ports, probes and waiting records. Project p1
// and service web give p1:web; check_locks and project_process_snapshot rely on the colon to find
// the project again.
std::string service_key(const std::string& project_id, const std::string& service_id) {
  return project_id + ":" + service_id;
}

// Returns true once no counted thread is left, false if the limit passes first. The predicate is
// tested before sleeping, so with no live thread it returns at once.
bool Supervisor::wait_threads(std::chrono::milliseconds limit) {
  std::unique_lock lock(threads_m);
  return threads_cv.wait_for(lock, limit, [&] { return live_threads == 0; });
}

// A pause that a shutdown cuts short: true means the program is closing, false that the whole
// delay went by. It shares threads_cv with wait_threads, so a thread's end may wake it, but the
// predicate sends it back to sleep.
bool Supervisor::sleep_or_closing(std::chrono::milliseconds d) {
  std::unique_lock lock(threads_m);
  return threads_cv.wait_for(lock, d, [&] { return closing.load(); });
}

// Runs body on a detached thread that wait_threads can still wait for through the count. Returns
// false when the system refuses a thread; body has then not run, and the caller must undo what it
// prepared for it.
bool spawn_counted(Supervisor& sup, const std::string& what, std::function<void()> body) {
  {
    std::lock_guard lock(sup.threads_m);
    // Counted before the thread exists: otherwise wait_threads could see zero between the launch
    // and the thread's first instruction.
    ++sup.live_threads;
  }
  try {
    std::thread t([&sup, body = std::move(body)] {
      body();
      std::lock_guard lock(sup.threads_m);
      --sup.live_threads;
      // Notified with threads_m still held, so a waiter in wait_threads cannot return between the
      // decrement and the notify while this thread still has the condition variable to use.
      sup.threads_cv.notify_all();
    });
    t.detach();
    return true;
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(sup.threads_m);
      // The thread that would have lowered the count never started, so it is lowered here; left as
      // it was, wait_threads would run to its limit each time.
      --sup.live_threads;
    }
    sup.threads_cv.notify_all();
    log::warn(kTarget, what + e.what());
    return false;
  }
}

namespace {

// Tells why a start cannot go ahead, or nullopt when it can. The caller holds running_m, and reaps
// first so that an ended command no longer holds its locks. Locks count within one project: p1:web
// and p2:web may both hold port:3000.
std::optional<StartOutcome> check_locks(Supervisor& sup, const std::string& project_id, const std::string& key,
                                        const std::vector<std::string>& locks) {
  // Tested before the locks, so a second start of the same service is reported as already running
  // and not as blocked by itself.
  if (sup.running.count(key)) return StartOutcome{StartOutcome::AlreadyRunning, {}, {}, {}, 0};
  for (const auto& lock : locks) {
    for (const auto& [k, r] : sup.running) {
      auto colon = k.find(':');
      if (colon == std::string::npos || std::string_view(k).substr(0, colon) != project_id) continue;
      if (k == key) continue;
      // The outcome names the lock and its holder. If p1:api holds target and p1:lint asks for it,
      // the result carries target, the id api, and that service's name and start time.
      if (std::find(r.locks.begin(), r.locks.end(), lock) != r.locks.end())
        return StartOutcome{StartOutcome::Blocked, lock, k.substr(colon + 1), r.name, r.started_at};
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// What a build or a check left running when its shell ended, ended with its group: the count.
std::size_t end_leftovers(RunningService& r) {
  // Taken before the kill, since the members are gone afterwards. It feeds the note that
  // reap_exited writes to the output.
  std::size_t count = 0;
  if (r.group) {
    count = r.group->members().size();
    if (count) r.group->kill_all();
  }
  // A keeper holds all of it; the shell's number is no longer the service's.
  if (r.group && r.group->held()) return count;
  if (proc::group_has_members(r.pid)) {
    // Without a group nothing was counted, yet the shell's process group still has members: at
    // least one process is reported, so that the note is written.
    if (!r.group) count = std::max<std::size_t>(count, 1);
    proc::kill_process_tree(r.pid);
  }
  return count;
}

std::string leftovers_note(std::size_t n) {
  return n == 1 ? std::string("1 processus laissé en marche, arrêté")
                : std::to_string(n) + " processus laissés en marche, arrêtés";
}

}  // namespace

// Moves what has ended from running to last_exit. The caller must hold running_m and last_exit_m.
// It works in two passes because erasing an entry inside the loop over the map would break the
// iteration.
void reap_exited(Supervisor& sup) {
  std::vector<std::pair<std::string, std::int32_t>> ended;
  for (auto& [k, r] : sup.running) {
    // The code is stored the first time it is seen, because a process can be waited for just once.
    // A service whose shell has ended but whose group still has members stays in running with this
    // code, and later passes test the group again.
    if (!r.shell_code) {
      auto code = r.group && r.group->held() ? r.group->shell_code() : proc::try_wait(r.pid);
      if (code) r.shell_code = static_cast<std::int32_t>(*code);
    }
    if (!r.shell_code) continue;
    // A build's or a check's verdict is its shell's: what it left behind (a compiler's daemon, a
    // watcher) goes with it and frees its locks. A dev service runs while anything it started
    // lives: a dev server that daemonises keeps its port.
    if (r.kind != Kind::Service || !(r.group && r.group->has_members())) ended.emplace_back(k, *r.shell_code);
  }
  for (const auto& [k, code] : ended) {
    auto it = sup.running.find(k);
    // Moved out before the erase, which would destroy the group that the next steps still use.
    RunningService r = std::move(it->second);
    sup.running.erase(it);
    // A service reaches this point with no group members left, so leftovers are looked for only
    // after a build or a check.
    std::size_t left = r.kind != Kind::Service ? end_leftovers(r) : 0;
    if (!(r.group && r.group->held())) release_from_job(r.pid);
    if (left) append_end_line(sup, k, leftovers_note(left));
    append_end_line(sup, k, code == 0 ? std::string("terminé (code 0)") : "terminé, code " + std::to_string(code));
    // Written after the entry has left running, so a key is not in both maps at once.
    // start_service keeps the same rule by erasing the old code before it records the new start.
    sup.last_exit[k] = code;
  }
}

// Lists a project's services by id: nullopt for one still running, the exit code for one that
// ended. A service that was stopped is in neither map and does not appear.
std::vector<std::pair<std::string, std::optional<std::int32_t>>> project_process_snapshot(
    Supervisor& sup, const std::string& project_id) {
  std::lock_guard rl(sup.running_m);
  std::lock_guard el(sup.last_exit_m);
  reap_exited(sup);
  // The colon belongs to the prefix: without it project p1 would also pick up the keys of p10.
  std::string prefix = project_id + ":";
  std::vector<std::pair<std::string, std::optional<std::int32_t>>> out;
  for (const auto& [k, r] : sup.running)
    if (starts_with(k, prefix)) out.emplace_back(k.substr(prefix.size()), std::nullopt);
  for (const auto& [k, code] : sup.last_exit)
    if (starts_with(k, prefix)) out.emplace_back(k.substr(prefix.size()), code);
  return out;
}

// Launches the command and records it, or returns the outcome that refuses it. No supervisor mutex
// is held while folders are checked, ports tried and the process spawned, since these can be slow;
// the price is a second check before the start is recorded.
Result<StartOutcome> start_service(const AppHandle& app, Store& store, Supervisor& sup, const std::string& project_id,
                                   const Service& service) {
  const std::string key = service_key(project_id, service.id);
  {
    std::lock_guard rl(sup.running_m);
    std::lock_guard el(sup.last_exit_m);
    reap_exited(sup);
    // An early refusal that spares a spawn. It settles nothing for good, because another start may
    // take the lock once the mutexes are released.
    if (auto o = check_locks(sup, project_id, key, service.locks)) return *o;
  }

  fs::path root = TRY(project_root_for(store, project_id));
  std::string dir = trim(service.dir);
  fs::path folder = dir.empty() ? root : root / dir;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Err("folder not found: " + folder.string());

  proc::SpawnSpec spec = proc::shell_command(service.command);
  spec.cwd = folder;
  spec.env_set = {{"NO_COLOR", "1"}, {"FORCE_COLOR", "0"}};
  // Asked before the spawn: whatever answers now cannot be this service. service_statuses later
  // uses the flag to demand proof that the port's listener belongs to the service.
  const bool port_taken = service.kind == Kind::Service && service.port && proc::port_answers(*service.port);
  std::shared_ptr<JobGroup> group = JobGroup::make(service.id);
  // The service's own cgroup is preferred; with no group, or a negative descriptor from it, the
  // child goes into the cgroup of the whole job.
  spec.cgroup_procs_fd = group && group->procs_fd() >= 0 ? group->procs_fd() : job_cgroup_procs_fd();
  spec.cgroup_dir_fd = group && group->dir_fd() >= 0 ? group->dir_fd() : job_cgroup_dir_fd();
  // Without a cgroup the guardian starts it, below a keeper that holds all it will start.
  bool held = group && group->held();
  auto spawned = held ? group->spawn(spec) : proc::spawn(spec);
  // The retry is limited to a lost guardian. Another failure of the group's spawn is returned to
  // the caller as it is.
  if (held && !spawned.ok() && job_guardian_lost()) {
    // The guardian was killed from outside: this one is our own child, held by its group.
    group.reset();
    // Must change along with the reset: the lines below choose between the keeper and our own
    // child by this flag, both for attaching to the job and for killing a refused start.
    held = false;
    spawned = proc::spawn(spec);
  }
  if (!spawned.ok()) return Err("cannot launch: " + spawned.error());
  proc::Spawned child = spawned.release_value();
  // In its own group the child must stay there: the job's cgroup holds it all the same.
  if (!held) attach_to_job(child.pid, child.in_cgroup || group != nullptr);

  // The buffer is in place before the start is seen as running, so that an end reaped at once
  // waits for this start's readers instead of going to the previous buffer.
  auto buffer = std::make_shared<OutputBuffer>();
  // One for each of the two pipes, standard output and standard error. Each is given back once, by
  // its reader or by the reader_done below when no thread could be made; a count left open would
  // hold up wait_output_drained.
  buffer->open_readers = 2;
  std::optional<StartOutcome> refused;
  {
    std::lock_guard rl(sup.running_m);
    std::lock_guard el(sup.last_exit_m);
    reap_exited(sup);
    // The check that decides. It and the insertion into running happen under the same hold of
    // running_m, so two starts that both passed the first check cannot both be recorded with a
    // shared lock.
    refused = check_locks(sup, project_id, key, service.locks);
    if (!refused) {
      // The previous exit code goes as the new start is recorded, so a status read does not pair
      // the new run with an old code.
      sup.last_exit.erase(key);
      sup.probes.forget(key);  // an answer of the previous start is not this one's
      sup.running[key] = RunningService{child.pid,     group,        std::nullopt, port_taken,
                                        service.locks, service.name, now_ms(),     service.kind};
      std::lock_guard bl(sup.buffers_m);
      sup.buffers[key] = buffer;
    }
  }
  if (refused) {
    // Lost the race to another start while the locks were released: our child goes (its pipes
    // close with `child`).
    if (group) group->kill_all();
    // Outside a keeper the child is ours, so its tree is ended by pid as well. It was never put
    // into running, so no reap would come for it.
    if (!held) kill_tree(child.pid);
    return *refused;
  }

  std::shared_ptr<LogFile> logf;
  fs::path logs = root / kDataFolderName / "logs";
  fs::create_directories(logs, ec);
  // The log is optional: when the folder cannot be made, logf stays null and the service runs on
  // with its output in the buffer.
  if (!ec) {
    ensure_project_folder(root);
    if (plain_file_name(service.id))
      logf = open_service_log(logs, service.id);
    else
      log::warn(kTarget, "[service " + key + "] identifiant inutilisable comme nom de fichier : pas de journal");
  }
  auto port = std::make_shared<PortCell>();
  {
    std::lock_guard lock(sup.ports_m);
    // A new cell for each start. A reader left from the previous run keeps its own old cell, so a
    // port it finds late does not show up as this run's.
    sup.ports[key] = port;
  }

  for (FileHandle* pipe : {&child.out, &child.err}) {
    int fd = pipe->fd();
    bool ok =
        spawn_counted(sup, "[service " + key + "] lecteur de sortie impossible : ", [app, fd, buffer, logf, port, key] {
          service_line_reader(app, fd, buffer, logf, port, key);
        });
    // The reader owns the pipe now. Without one nobody drains it; closing it lets the child see
    // a broken pipe instead of hanging on a full one.
    if (ok) {
      // Gives up the descriptor without closing it, since the reader thread works on that same
      // number; child would otherwise close it on leaving this function.
      pipe->release();
    } else {
      (void)pipe->close();
      reader_done(*buffer);
    }
  }
  (void)app->emit("service://changed", ojson(project_id));
  return StartOutcome{};
}

namespace {

// Ends everything a start left running: its group first (no fork escapes a cgroup's kill, nor a
// keeper's), then, outside a keeper, the shell's tree, which reaps the shell. A shell reaped already is not signalled
// again: its number may belong to someone else by now.
void end_running(RunningService& r) {
  // Called on an entry already taken out of running, with running_m held, so that no reap works on
  // the same process meanwhile.
  if (r.group) r.group->kill_all();
  if (r.group && r.group->held()) return;
  if (!r.shell_code)
    kill_tree(r.pid);
  else if (proc::group_has_members(r.pid))
    proc::kill_process_tree(r.pid);
  release_from_job(r.pid);
}

}  // namespace

// Drops a waiting start and ends a running one; with neither it just tells the page. No exit code
// is recorded, because the entry leaves running before a reap can see its end.
void stop_service(const AppHandle& app, Supervisor& sup, const std::string& project_id, const std::string& service_id) {
  auto key = service_key(project_id, service_id);
  {
    std::lock_guard wl(sup.waiting_m);
    // Done first: a start left on the list would be made by run_waiting as soon as the stop freed
    // its lock.
    std::erase_if(sup.waiting, [&](const WaitingStart& w) { return w.key == key; });
  }
  bool was_running;
  {
    std::lock_guard rl(sup.running_m);
    // Only a look, with the mutex released before the line is written. The entry is searched for
    // again below because a reap may have removed it in between.
    was_running = sup.running.count(key) > 0;
  }
  if (was_running) append_service_line(sup, key, "arrêté depuis l'atelier");
  {
    std::lock_guard rl(sup.running_m);
    auto it = sup.running.find(key);
    if (it != sup.running.end()) {
      RunningService r = std::move(it->second);
      sup.running.erase(it);
      // Still under running_m, so a new start of this service cannot be recorded until the old one
      // has been dealt with.
      end_running(r);
    }
  }
  (void)app->emit("service://changed", ojson(project_id));
}

void stop_all_services(Supervisor& sup) {
  // Set before the notify, so that a woken sleeper finds its predicate true. Taking threads_m for
  // the notify closes the gap in which a thread has tested the flag but is not yet asleep, and
  // would miss the wake.
  sup.closing = true;
  {
    std::lock_guard lock(sup.threads_m);
    sup.threads_cv.notify_all();  // run waiters leave without a word: the windows are closing
  }
  std::lock_guard rl(sup.running_m);
  auto entries = std::move(sup.running);
  // A moved-from map is valid but its content is not specified, hence the explicit clear.
  sup.running.clear();
  for (auto& [k, r] : entries) end_running(r);
}

// ---- Waiting for a lock

namespace {

// Makes the waiting starts whose locks have freed, until none waits (or the program closes).
// Each pass is a reap and a lock check per waiting start: cheap, and no page needs to be shown.
void run_waiting(AppHandle app, Supervisor& sup) {
  constexpr auto kPass = std::chrono::milliseconds(100);
  for (;;) {
    std::vector<WaitingStart> now;
    {
      std::lock_guard wl(sup.waiting_m);
      if (sup.waiting.empty() || sup.closing) {
        // Cleared under the same hold of waiting_m that found the list empty. start_or_wait adds
        // its entry and reads the flag under that mutex, so a new entry is either seen by this
        // thread or gets a new one.
        sup.waiter_running = false;
        return;
      }
      // A copy, so that waiting_m is free during the starts. service_statuses takes waiting_m
      // while it holds running_m; holding waiting_m across start_service, which takes running_m,
      // could deadlock.
      now = sup.waiting;
    }
    auto store = app->state<Store>();
    // A declared service that services.json no longer holds is no longer wanted, whoever
    // rewrote the file. A file that cannot be read drops nothing.
    std::unordered_map<std::string, std::optional<std::vector<Service>>> files;
    // True for a declared service whose id has left the file. The files map lasts one pass:
    // several waiting starts of a project read its file once, and the next pass sees a fresh copy.
    // An unreadable file is kept as nullopt and gives false.
    auto gone = [&](const WaitingStart& w) {
      if (!w.declared || !store) return false;
      auto it = files.find(w.project_id);
      if (it == files.end()) {
        auto loaded = load_services(*store, w.project_id);
        it = files.emplace(w.project_id, loaded.ok() ? std::optional(loaded.release_value()) : std::nullopt).first;
      }
      return it->second && std::none_of(it->second->begin(), it->second->end(),
                                        [&](const Service& s) { return s.id == w.service.id; });
    };
    for (const auto& w : now) {
      if (!store || sup.closing) break;
      if (gone(w)) {
        {
          std::lock_guard wl(sup.waiting_m);
          std::erase_if(sup.waiting, [&](const WaitingStart& x) { return x.key == w.key; });
        }
        log::warn(kTarget, "[service " + w.key + "] attente abandonnée : le service n'est plus déclaré");
        (void)app->emit("service://changed", ojson(w.project_id));
        continue;
      }
      {
        // Still waiting? A stop or a new start may have dropped it meanwhile.
        std::lock_guard wl(sup.waiting_m);
        if (std::none_of(sup.waiting.begin(), sup.waiting.end(), [&](const WaitingStart& x) { return x.key == w.key; }))
          continue;
      }
      // Goes through the whole of start_service, lock check included, so a freed lock taken by
      // someone else in the meantime just gives Blocked again.
      auto outcome = start_service(app, *store, sup, w.project_id, w.service);
      std::lock_guard wl(sup.waiting_m);
      auto it =
          std::find_if(sup.waiting.begin(), sup.waiting.end(), [&](const WaitingStart& x) { return x.key == w.key; });
      // The mutex was free during the start, so the entry is searched for again; a stop may have
      // removed it, and an iterator from before would not be valid.
      if (it == sup.waiting.end()) continue;
      if (outcome.ok() && outcome->type == StartOutcome::Blocked) {
        // The holder may have changed: a start that waited for api may now wait for lint, and the
        // status shows this newest outcome.
        it->blocked = *outcome;
        continue;
      }
      if (!outcome.ok())
        log::warn(kTarget, "[service " + w.key + "] lancement en attente impossible : " + outcome.error());
      // Reached for a start that was made, one already running and one that failed: none of them
      // is tried again.
      sup.waiting.erase(it);
      // An error is shown in the service's output, where the person looks for it.
      if (!outcome.ok()) append_service_line(sup, w.key, outcome.error());
      // Only for errors, since start_service tells the page itself when it launches.
      if (!outcome.ok()) (void)app->emit("service://changed", ojson(w.project_id));
    }
    if (sup.sleep_or_closing(kPass)) {
      std::lock_guard wl(sup.waiting_m);
      sup.waiter_running = false;
      return;
    }
  }
}

}  // namespace

// Starts the service, or leaves it on the waiting list when a lock is held. The Blocked outcome is
// returned at once and the start is made later by run_waiting; an error from this first attempt is
// returned and queues nothing.
Result<StartOutcome> start_or_wait(const AppHandle& app, Store& store, Supervisor& sup, const std::string& project_id,
                                   const Service& service) {
  const std::string key = service_key(project_id, service.id);
  {
    std::lock_guard wl(sup.waiting_m);
    // A new request replaces the one that waits, so the command and locks retried are those of the
    // latest service given.
    std::erase_if(sup.waiting, [&](const WaitingStart& w) { return w.key == key; });
  }
  auto outcome = TRY(start_service(app, store, sup, project_id, service));
  if (outcome.type != StartOutcome::Blocked) return outcome;
  auto file = load_services(store, project_id);
  // Remembers whether the file held this id when the wait began. One that was never in it, as an
  // install plan can be, must not be dropped later for being absent.
  const bool declared =
      file.ok() && std::any_of(file->begin(), file->end(), [&](const Service& s) { return s.id == service.id; });
  bool spawn = false;
  {
    std::lock_guard wl(sup.waiting_m);
    sup.waiting.push_back(WaitingStart{key, project_id, clone_service(service), outcome, declared});
    // Claims the thread under waiting_m, before it exists, so that two blocked starts at the same
    // moment do not launch two.
    if (!sup.waiter_running) spawn = sup.waiter_running = true;
  }
  // The thread keeps the supervisor it serves alive, should the program's end not wait for it.
  auto keep = app->state<Supervisor>();
  if (spawn && !spawn_counted(
                   sup, "[services] attente des verrous impossible : ", [app, &sup, keep] { run_waiting(app, sup); })) {
    std::lock_guard wl(sup.waiting_m);
    // Lets the next blocked start try to launch the thread again.
    sup.waiter_running = false;
  }
  return outcome;
}

// ---- Status and verdicts

bool PortProbes::answers(const std::string& key, std::uint16_t port) {
  // Guards the entries but is released during the probe itself. For one key at most one probe is
  // under way: busy marks it, and other callers sleep until its result can be read.
  std::unique_lock lock(m);
  for (;;) {
    auto& e = services[key];
    // A changed port makes the old answer worthless, but an entry being probed is left alone until
    // its probe is done.
    if (e.port != port && !e.busy) e = Entry{port};
    // An answer younger than kFreshMs is reused without a connection. A zero time means the entry
    // has not been probed yet.
    if (e.port == port && e.at && now_ms() - e.at < kFreshMs) return e.answers;
    if (!e.busy) break;
    cv.wait(lock);  // another caller's probe of this service: its answer is ours
  }
  services[key].busy = true;
  lock.unlock();
  auto probe = proc::probe_port(port);
  lock.lock();
  auto& e = services[key];
  // While busy, the port is changed by forget alone, which sets it to 0. The caller still gets the
  // raw result of its own probe, but nothing is stored.
  if (e.port != port) {
    // Forgotten meanwhile (a new start): the answer is kept for nobody.
    e.busy = false;
    // Needed on this path too: callers asleep on the busy entry would otherwise not learn that
    // they may probe.
    cv.notify_all();
    return probe == proc::Probe::Answers;
  }
  const auto now = now_ms();
  e.busy = false;
  e.at = now;
  if (probe == proc::Probe::Answers) {
    e.answers = true;
    e.answered_at = now;
  } else {
    // A timeout soon after an answer still counts as answering, as a busy server may be slow; a
    // refusal does not. answered_at is not moved here, so repeated timeouts run out of grace
    // kGraceMs after the last real answer.
    e.answers = probe == proc::Probe::TimedOut && e.answered_at && now - e.answered_at < kGraceMs;
  }
  bool out = e.answers;
  cv.notify_all();
  return out;
}

// Called when a new start is recorded. An entry under probe is not erased, since its busy flag is
// what holds other callers back; port 0 makes the result fail the comparison in answers.
void PortProbes::forget(const std::string& key) {
  std::lock_guard lock(m);
  auto it = services.find(key);
  if (it != services.end() && !it->second.busy)
    services.erase(it);
  else if (it != services.end())
    it->second.port = 0;  // the probe under way answers for nobody
}

// Unknown values are written as null, so these keys are present in each status. portTaken and
// waiting appear only when they apply.
ojson status_to_json(const ServiceStatus& s) {
  ojson o = ojson::object();
  o["id"] = s.id;
  o["running"] = s.running;
  o["pid"] = s.pid ? ojson(*s.pid) : ojson(nullptr);
  o["startedAt"] = s.started_at ? ojson(*s.started_at) : ojson(nullptr);
  o["lastExit"] = s.last_exit ? ojson(*s.last_exit) : ojson(nullptr);
  // Three states: null when the service is not running or no port is known, false when its port
  // does not answer as its own, true when it does.
  o["ready"] = s.ready ? ojson(*s.ready) : ojson(nullptr);
  o["detectedPort"] = s.detected_port ? ojson(*s.detected_port) : ojson(nullptr);
  if (s.port_taken) o["portTaken"] = true;
  if (s.waiting) o["waiting"] = outcome_to_json(*s.waiting);
  return o;
}

// Gives one status per service, in the order given. Everything read from the supervisor is
// gathered under the mutexes; the ports are tried afterwards and their results written back by
// index.
std::vector<ServiceStatus> service_statuses(Supervisor& sup, const std::string& project_id,
                                            const std::vector<Service>& services) {
  std::vector<ServiceStatus> out;
  out.reserve(services.size());
  // The ports to try, once the locks are let go: a connection attempt under them would make
  // every status read of every project wait for it. A port that answered before the service
  // started is its own only when one of its processes listens on it.
  struct Probe {
    std::string key;
    // The position in out, taken before the status is pushed: with two statuses there already, the
    // third has index 2.
    std::size_t index;
    std::uint16_t port;
    bool check_owner;
    // Shared ownership keeps the group usable after the mutexes are released, even if a stop
    // removes the service meanwhile.
    std::shared_ptr<JobGroup> group;
    proc::Pid pid;
  };
  std::vector<Probe> probes;
  {
    std::lock_guard rl(sup.running_m);
    std::lock_guard el(sup.last_exit_m);
    reap_exited(sup);
    for (const auto& s : services) {
      auto key = service_key(project_id, s.id);
      ServiceStatus st;
      st.id = s.id;
      {
        std::lock_guard pl(sup.ports_m);
        auto it = sup.ports.find(key);
        if (it != sup.ports.end()) {
          // The reader threads hold this same cell, so its own mutex is needed besides ports_m,
          // which guards the map.
          std::lock_guard cl(it->second->m);
          st.detected_port = it->second->port;
        }
      }
      auto known = st.detected_port ? st.detected_port : s.port;
      auto r = sup.running.find(key);
      if (r != sup.running.end()) {
        st.running = true;
        st.pid = r->second.pid;
        st.started_at = r->second.started_at;
        // The detected port goes before the declared one. If 3000 was taken and the server moved
        // to 3001, the known port differs from the declared one and needs no proof of ownership;
        // if it is still 3000, the owner is checked.
        if (known)
          probes.push_back(Probe{key, out.size(), *known, r->second.port_taken_at_start && known == s.port,
                                 r->second.group, r->second.pid});
      } else {
        auto e = sup.last_exit.find(key);
        if (e != sup.last_exit.end()) st.last_exit = e->second;
        std::lock_guard wl(sup.waiting_m);
        for (const auto& w : sup.waiting)
          if (w.key == key) st.waiting = w.blocked;
      }
      out.push_back(std::move(st));
    }
  }
  for (const auto& probe : probes) {
    bool ready = sup.probes.answers(probe.key, probe.port);
    if (ready && probe.check_owner) {
      std::vector<proc::Pid> pids;
      if (probe.group) {
        pids = probe.group->members();
      } else {
        // Without a group the process tree is walked from the shell, and the shell is added
        // because it may itself be the listener.
        pids = proc::descendants(probe.pid);
        pids.push_back(probe.pid);
      }
      ready = proc::port_owner(probe.port, pids) == proc::PortOwner::Ours;
      // The port answers but for someone else: the service is shown as not ready, with portTaken
      // telling why.
      out[probe.index].port_taken = !ready;
    }
    out[probe.index].ready = ready;
  }
  return out;
}

// Polls the status until there is something to say. A build or a check is done when it ends; a
// service is done when its port answers, when it ends, or when no port is known after three
// seconds.
Verdict wait_for_verdict(Supervisor& sup, const std::string& project_id, const Service& service,
                         std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Service> one{clone_service(service)};
  for (;;) {
    auto st = service_statuses(sup, project_id, one).front();
    auto elapsed = std::chrono::steady_clock::now() - start;
    // An ended start's verdict comes with its whole output: callers quote the last lines.
    if (!st.running) wait_output_drained(sup, service_key(project_id, service.id));
    if (service.kind != Kind::Service) {
      // A stop records no exit code, so a build stopped by hand finishes with -1 here.
      if (!st.running) return Verdict{Verdict::Finished, st.last_exit.value_or(-1)};
      if (elapsed >= timeout) return Verdict{Verdict::TimedOut, std::nullopt};
    } else {
      if (!st.running) return Verdict{Verdict::Exited, st.last_exit};
      // Tests for an absent value, not for false: a known port that does not answer yet keeps the
      // wait going. The cast drops fractions, so 2.9 seconds count as 2 and the verdict comes from
      // 3.0 on.
      if (!st.ready && std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >= 3)
        return Verdict{Verdict::NoPort, std::nullopt};
      // Compares the optional with true; written as a plain test it would also accept a port known
      // not to answer.
      if (st.ready == true) return Verdict{Verdict::Ready, std::nullopt};
      if (elapsed >= timeout) return Verdict{Verdict::TimedOut, std::nullopt};
    }
    // At exit nobody is left to wait for: the waits end here instead of spinning.
    if (sup.closing || sup.sleep_or_closing(std::chrono::milliseconds(200)))
      return Verdict{Verdict::TimedOut, std::nullopt};
  }
}

// ---- Install plans

namespace {

// Whether a package.json leaves something for the package manager to install. A manifest that
// cannot be read as JSON says nothing either way: the plan stands and the install tells.
bool declares_dependencies(const fs::path& manifest) {
  // 4 MiB. One byte more is asked for below, so a file of 4194304 bytes is parsed and one of
  // 4194305 is not.
  constexpr std::size_t kCap = 4 << 20;
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return true;
  std::string text(kCap + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kCap) return true;
  // With false as the last argument the parser reports bad JSON as a discarded value and does not
  // throw.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return true;
  // The root of a workspace may declare nothing itself while its packages do, so the key alone
  // keeps the plan.
  if (v.contains("workspaces")) return true;
  for (const char* key : {"dependencies", "devDependencies", "optionalDependencies", "peerDependencies"}) {
    auto it = v.find(key);
    if (it != v.end() && !(it->is_object() && it->empty())) return true;
  }
  return false;
}

}  // namespace

std::optional<Service> install_plan_for(const fs::path& root, const Service& service) {
  std::string d = trim(service.dir);
  fs::path folder = d.empty() ? root : root / d;
  std::error_code ec;
  if (!fs::is_regular_file(folder / "package.json", ec)) return std::nullopt;
  if (fs::is_directory(folder / "node_modules", ec)) return std::nullopt;
  if (!declares_dependencies(folder / "package.json")) return std::nullopt;
  std::string command = "npm install";
  for (auto [file, cmd] : {std::pair{"pnpm-lock.yaml", "pnpm install"},
                           {"yarn.lock", "yarn install"},
                           {"bun.lockb", "bun install"},
                           {"bun.lock", "bun install"}}) {
    std::error_code e2;
    if (fs::exists(folder / file, e2)) {
      command = cmd;
      break;
    }
  }
  std::string_view t(d);
  while (!t.empty() && (t.front() == '/' || t.front() == '\\')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
  // After the slashes at both ends are cut, web/ becomes web, and a dir made of slashes alone
  // gives root.
  std::string slug = t.empty() ? "root" : dash_key(t);
  std::string label = t.empty() ? "root" : std::string(t);
  Service plan;
  plan.id = "install--" + slug;
  plan.name = "Dependencies \xC2\xB7 " + label;
  plan.dir = std::string(t);
  plan.command = command;
  // As a Build, it ends with its shell: reap_exited then clears what it left running and frees its
  // lock.
  plan.kind = Kind::Build;
  plan.locks = {"node_modules:" + slug};
  return plan;
}

// ---- The agent's proposal

const char* const kServicesPrompt =
    "Analyse ce projet et identifie TOUT ce qui est lançable, de deux natures :\n"
    "\n"
    "- `kind: \"service\"` — ça TOURNE jusqu'à ce qu'on l'arrête : serveurs de développement, applications, sites, "
    "workers. Sa réussite est un port qui répond.\n"
    "- `kind: \"build\"` — ça FINIT en laissant quelque chose derrière : compilation, bundle, `dist`, exécutable, "
    "migration appliquée. On le lance parce qu'on veut ce qu'il fabrique.\n"
    "- `kind: \"check\"` — ça FINIT en ne laissant qu'une réponse : tests, typecheck, lint, audit. On le lance pour "
    "savoir, pas pour obtenir.\n"
    "\n"
    "`build` et `check` n'ont jamais de port. Dans le doute entre les deux, demande-toi si la commande **produit un "
    "fichier qu'on utilisera ensuite** : oui → `build`, non → `check`.\n"
    "\n"
    "Méthode, dans cet ordre :\n"
    "1. liste RÉCURSIVEMENT les fichiers de configuration du dépôt — `package.json`, `Cargo.toml`, `Makefile`, "
    "`docker-compose*`, `*.csproj`, `pyproject.toml` — sans t'arrêter à la racine, et en ignorant `node_modules`, "
    "`target`, `dist`, `build`, `.git` ;\n"
    "2. un dépôt contient souvent PLUSIEURS sous-projets côte à côte (un site, une application, une API) : traite "
    "chacun séparément ;\n"
    "3. pour chacun, ouvre le fichier et lis les scripts réellement définis.\n"
    "\n"
    "Règles :\n"
    "- appuie-toi UNIQUEMENT sur des fichiers réels ;\n"
    "- n'invente aucune commande : si tu n'es pas certain, n'inclus pas le service ;\n"
    "- mais n'omets pas un sous-projet parce qu'il est imbriqué : un oubli est invisible pour l'utilisateur ;\n"
    "- `dir` est le chemin RELATIF à la racine du projet depuis lequel la commande doit être lancée (chaîne vide pour "
    "la racine) ;\n"
    "- `port` uniquement si tu le lis quelque part, sinon null ; toujours null pour un `build` ou un `check` ;\n"
    "- `id` en kebab-case, court et stable.\n"
    "\n"
    "`locks` déclare les ressources EXCLUSIVES qu'un lancement retient : deux choses qui partagent un nom ne "
    "tourneront jamais en même temps. N'en mets que si le conflit est RÉEL et vérifiable dans les fichiers :\n"
    "- `\"target\"` pour tout ce qui appelle cargo dans la même racine Rust — cargo pose un verrou sur `target/` ;\n"
    "- `\"port:3000\"` quand deux commandes déclarent le même port ;\n"
    "- laisse `[]` si tu n'es sûr de rien. Un verrou inventé sérialise du travail qui pouvait aller en parallèle, et "
    "personne ne comprendra pourquoi.\n"
    "\n"
    "Réponds UNIQUEMENT avec un bloc ```json, sans aucun texte avant ni après :\n"
    "\n"
    "```json\n"
    "{\"services\":[\n"
    "  {\"id\":\"website\",\"name\":\"Site vitrine\",\"dir\":\"website\",\"command\":\"pnpm dev\",\"port\":3000,"
    "\"kind\":\"service\",\"locks\":[],\"description\":\"une phrase\"},\n"
    "  {\"id\":\"build-rust\",\"name\":\"Build Rust\",\"dir\":\"backend\",\"command\":\"cargo build\",\"port\":null,"
    "\"kind\":\"build\",\"locks\":[\"target\"],\"description\":\"une phrase\"},\n"
    "  {\"id\":\"typecheck\",\"name\":\"Typecheck\",\"dir\":\"app\",\"command\":\"tsc --noEmit\",\"port\":null,"
    "\"kind\":\"check\",\"locks\":[],\"description\":\"une phrase\"}\n"
    "]}\n"
    "```";

// Cuts from the first opening brace to the last closing one, which drops a code fence or a
// sentence around the object. The braces are not matched: two objects in a row come out as one
// piece, left for the parser to refuse. The result points into text, which must outlive it.
std::optional<std::string_view> extract_json_object(std::string_view text) {
  auto first = text.find('{');
  auto last = text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  return text.substr(first, last - first + 1);
}

// Asks the agent for a list of services and parses its answer. The result is a proposal: nothing
// is written to the project here, and saving goes through services_write_command.
Result<std::vector<Service>> services_analyze(const AppHandle& app, Store& store, const std::string& project_id) {
  fs::path root = TRY(project_root_for(store, project_id));
  return blocking("analysis interrupted: ", [app, root]() -> Result<std::vector<Service>> {
    auto query = app->state<OneShotQuery>();
    if (!query) return Err(kNoOneShotQuery);
    // The agent works from the project's root and has 300 seconds, five minutes, to answer.
    OneShotRequest req{root.string(), "services", kServicesPrompt, "sonnet", std::chrono::seconds(300)};
    std::string answer = TRY(query->run(app, req));
    auto object = extract_json_object(answer);
    // Both errors carry the text that could not be used, so the person can see what the agent
    // replied.
    if (!object) return Err("unusable answer from the agent:\n" + answer);
    auto parsed = parse_service_file(*object);
    if (!parsed.ok()) return Err("proposition illisible (" + parsed.error() + ") :\n" + std::string(*object));
    return parsed;
  });
}

// ---- Commands

namespace {
ojson services_json(const std::vector<Service>& list) {
  ojson a = ojson::array();
  for (const auto& s : list) a.push_back(service_to_json(s));
  return a;
}
}  // namespace

Result<ojson> services_read_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  return services_json(TRY(load_services(*store, id)));
}

Result<ojson> services_write_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto list = TRY(a.record<std::vector<Service>>("services", services_from_json));
  TRY(services_write(*store, id, list));
  return ojson(nullptr);
}

Result<ojson> service_logs_command(Args& a) {
  auto sup = TRY(a.state<Supervisor>("sup"));
  auto id = TRY(a.str("projectId"));
  auto sid = TRY(a.str("serviceId"));
  return ojson(service_logs(*sup, id, sid));
}

Result<ojson> service_install_plan_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto service = TRY(a.record<Service>("service", service_from_json));
  auto root = TRY(project_root_for(*store, id));
  auto plan = install_plan_for(root, service);
  // A null tells the page that nothing has to be installed; errors are kept for a bad argument or
  // an unknown project root.
  return plan ? service_to_json(*plan) : ojson(nullptr);
}

Result<ojson> services_status_command(Args& a) {
  auto sup = TRY(a.state<Supervisor>("sup"));
  auto id = TRY(a.str("projectId"));
  auto list = TRY(a.record<std::vector<Service>>("services", services_from_json));
  // Run through blocking because port probes and process reads can take time.
  return blocking("reading service state was interrupted: ", [sup, id, list]() -> Result<ojson> {
    ojson out = ojson::array();
    for (const auto& s : service_statuses(*sup, id, list)) out.push_back(status_to_json(s));
    return out;
  });
}

Result<ojson> service_start_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto sup = TRY(a.state<Supervisor>("sup"));
  auto id = TRY(a.str("projectId"));
  auto service = TRY(a.record<Service>("service", service_from_json));
  auto app = a.app();
  return blocking("launch interrupted: ", [app, store, sup, id, service]() -> Result<ojson> {
    // A start that has to wait is a normal result with its outcome, not an error, and the reply
    // does not wait for the service's port to answer.
    return outcome_to_json(TRY(start_or_wait(app, *store, *sup, id, service)));
  });
}

Result<ojson> service_stop_command(Args& a) {
  auto sup = TRY(a.state<Supervisor>("sup"));
  auto id = TRY(a.str("projectId"));
  auto sid = TRY(a.str("serviceId"));
  auto app = a.app();
  return blocking("stopping was interrupted: ", [app, sup, id, sid]() -> Result<ojson> {
    stop_service(app, *sup, id, sid);
    return ojson(nullptr);
  });
}

Result<ojson> services_analyze_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  return services_json(TRY(services_analyze(a.app(), *store, id)));
}

}  // namespace pm
