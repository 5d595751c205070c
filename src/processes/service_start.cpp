// A service's start, the reaping of its end and its stop: one process group, held by a cgroup
// or a keeper below the guardian, its output read by two counted threads.

#include <algorithm>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/jobs.hpp"
#include "platform/process.hpp"
#include "processes/command_bodies.hpp"
#include "processes/services.hpp"
#include "projects/projects.hpp"

namespace pm {

namespace {

constexpr const char* kTarget = "app_lib::services";

// What a build or a check left running when its shell ended, ended with its group: the count.
std::size_t end_leftovers(RunningService& r) {
  std::size_t count = 0;
  if (r.group) {
    count = r.group->members().size();
    if (count) r.group->kill_all();
  }
  // A keeper holds all of it; the shell's number is no longer the service's.
  if (r.group && r.group->held()) return count;
  if (proc::group_has_members(r.pid)) {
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

void reap_exited(Supervisor& sup) {
  std::vector<std::pair<std::string, std::int32_t>> ended;
  for (auto& [k, r] : sup.running) {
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
    RunningService r = std::move(it->second);
    sup.running.erase(it);
    std::size_t left = r.kind != Kind::Service ? end_leftovers(r) : 0;
    if (!(r.group && r.group->held())) release_from_job(r.pid);
    if (left) append_end_line(sup, k, leftovers_note(left));
    append_end_line(sup, k, code == 0 ? std::string("terminé (code 0)") : "terminé, code " + std::to_string(code));
    sup.last_exit[k] = code;
  }
}

std::vector<std::pair<std::string, std::optional<std::int32_t>>> project_process_snapshot(
    Supervisor& sup, const std::string& project_id) {
  std::lock_guard rl(sup.running_m);
  std::lock_guard el(sup.last_exit_m);
  reap_exited(sup);
  std::string prefix = project_id + ":";
  std::vector<std::pair<std::string, std::optional<std::int32_t>>> out;
  for (const auto& [k, r] : sup.running)
    if (starts_with(k, prefix)) out.emplace_back(k.substr(prefix.size()), std::nullopt);
  for (const auto& [k, code] : sup.last_exit)
    if (starts_with(k, prefix)) out.emplace_back(k.substr(prefix.size()), code);
  return out;
}

Result<StartOutcome> start_service(const AppHandle& app, Store& store, Supervisor& sup, const std::string& project_id,
                                   const Service& service) {
  const std::string key = service_key(project_id, service.id);
  {
    std::lock_guard rl(sup.running_m);
    std::lock_guard el(sup.last_exit_m);
    reap_exited(sup);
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
  const bool port_taken = service.kind == Kind::Service && service.port && proc::port_answers(*service.port);
  // A keeper killed from outside changes what the row says: the page is told at once.
  // Weakly: the group lives in the supervisor, which the app owns.
  std::shared_ptr<JobGroup> group = JobGroup::make(service.id, [weak = std::weak_ptr<App>(app), project_id] {
    if (auto a = weak.lock()) (void)a->emit("service://changed", ojson(project_id));
  });
  spec.cgroup_procs_fd = group && group->procs_fd() >= 0 ? group->procs_fd() : job_cgroup_procs_fd();
  spec.cgroup_dir_fd = group && group->dir_fd() >= 0 ? group->dir_fd() : job_cgroup_dir_fd();
  // Without a cgroup the guardian starts it, below a keeper that holds all it will start.
  bool held = group && group->held();
  auto spawned = held ? group->spawn(spec) : proc::spawn(spec);
  if (held && !spawned.ok() && job_guardian_lost()) {
    // The guardian was killed and none could take its place: this one is our own child, held by
    // its group.
    group.reset();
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
  buffer->open_readers = 2;
  std::optional<StartOutcome> refused;
  {
    std::lock_guard rl(sup.running_m);
    std::lock_guard el(sup.last_exit_m);
    reap_exited(sup);
    refused = check_locks(sup, project_id, key, service.locks);
    if (!refused) {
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
    if (!held) kill_tree(child.pid);
    return *refused;
  }

  std::shared_ptr<LogFile> logf;
  fs::path logs = root / kDataFolderName / "logs";
  make_folders_below(root, logs, ec);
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
  if (r.group) r.group->kill_all();
  if (r.group && r.group->held()) return;
  if (!r.shell_code)
    kill_tree(r.pid);
  else if (proc::group_has_members(r.pid))
    proc::kill_process_tree(r.pid);
  release_from_job(r.pid);
}

}  // namespace

void stop_service(const AppHandle& app, Supervisor& sup, const std::string& project_id, const std::string& service_id) {
  auto key = service_key(project_id, service_id);
  {
    std::lock_guard wl(sup.waiting_m);
    std::erase_if(sup.waiting, [&](const WaitingStart& w) { return w.key == key; });
  }
  bool was_running;
  {
    std::lock_guard rl(sup.running_m);
    was_running = sup.running.count(key) > 0;
  }
  if (was_running) append_service_line(sup, key, "arrêté depuis l'atelier");
  {
    std::lock_guard rl(sup.running_m);
    auto it = sup.running.find(key);
    if (it != sup.running.end()) {
      RunningService r = std::move(it->second);
      sup.running.erase(it);
      end_running(r);
    }
  }
  (void)app->emit("service://changed", ojson(project_id));
}

void stop_all_services(Supervisor& sup) {
  sup.closing = true;
  {
    std::lock_guard lock(sup.threads_m);
    sup.threads_cv.notify_all();  // run waiters leave without a word: the windows are closing
  }
  std::lock_guard rl(sup.running_m);
  auto entries = std::move(sup.running);
  sup.running.clear();
  for (auto& [k, r] : entries) end_running(r);
}

Result<ojson> service_start_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto sup = TRY(a.state<Supervisor>("sup"));
  auto id = TRY(a.str("projectId"));
  auto service = TRY(a.record<Service>("service", service_from_json));
  auto app = a.app();
  return blocking("launch interrupted: ", [app, store, sup, id, service]() -> Result<ojson> {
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

}  // namespace pm
