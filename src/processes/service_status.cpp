// A service's status for the page, and the verdict a caller waits for: ready, ended, or out of
// time.

#include "core/runtime.hpp"
#include "platform/jobs.hpp"
#include "platform/process.hpp"
#include "processes/command_bodies.hpp"
#include "processes/services.hpp"

namespace pm {

ojson status_to_json(const ServiceStatus& s) {
  ojson o = ojson::object();
  o["id"] = s.id;
  o["running"] = s.running;
  o["pid"] = s.pid ? ojson(*s.pid) : ojson(nullptr);
  o["startedAt"] = s.started_at ? ojson(*s.started_at) : ojson(nullptr);
  o["lastExit"] = s.last_exit ? ojson(*s.last_exit) : ojson(nullptr);
  o["ready"] = s.ready ? ojson(*s.ready) : ojson(nullptr);
  o["detectedPort"] = s.detected_port ? ojson(*s.detected_port) : ojson(nullptr);
  if (s.port_taken) o["portTaken"] = true;
  if (s.holder_lost) o["holderLost"] = true;
  if (s.waiting) o["waiting"] = outcome_to_json(*s.waiting);
  return o;
}

std::vector<ServiceStatus> service_statuses(Supervisor& sup, const std::string& project_id,
                                            const std::vector<Service>& services) {
  std::vector<ServiceStatus> out;
  out.reserve(services.size());
  // The ports to try, once the locks are let go: a connection attempt under them would make
  // every status read of every project wait for it. A port that answered before the service
  // started is its own only when one of its processes listens on it.
  struct Probe {
    std::string key;
    std::size_t index;
    std::uint16_t port;
    bool check_owner;
    std::shared_ptr<JobGroup> group;
    proc::Pid pid;
  };
  std::vector<Probe> probes;
  // What the keepers hold is put on record first: whatever the status shows as running is known
  // to the program even if a keeper is killed right after.
  {
    std::vector<std::shared_ptr<JobGroup>> held;
    {
      std::lock_guard rl(sup.running_m);
      for (const auto& s : services) {
        auto r = sup.running.find(service_key(project_id, s.id));
        if (r != sup.running.end() && r->second.group && r->second.group->held()) held.push_back(r->second.group);
      }
    }
    JobGroup::refresh(held);
  }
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
          std::lock_guard cl(it->second->m);
          st.detected_port = it->second->port;
        }
      }
      auto known = st.detected_port ? st.detected_port : s.port;
      auto r = sup.running.find(key);
      if (r != sup.running.end()) {
        st.running = true;
        st.pid = r->second.pid;
        st.holder_lost = r->second.group && r->second.group->holder_lost();
        st.started_at = r->second.started_at;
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
        pids = proc::descendants(probe.pid);
        pids.push_back(probe.pid);
      }
      ready = proc::port_owner(probe.port, pids) == proc::PortOwner::Ours;
      out[probe.index].port_taken = !ready;
    }
    out[probe.index].ready = ready;
  }
  return out;
}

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
      if (!st.running) return Verdict{Verdict::Finished, st.last_exit.value_or(-1)};
      if (elapsed >= timeout) return Verdict{Verdict::TimedOut, std::nullopt};
    } else {
      if (!st.running) return Verdict{Verdict::Exited, st.last_exit};
      if (!st.ready && std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >= 3)
        return Verdict{Verdict::NoPort, std::nullopt};
      if (st.ready == true) return Verdict{Verdict::Ready, std::nullopt};
      if (elapsed >= timeout) return Verdict{Verdict::TimedOut, std::nullopt};
    }
    // At exit nobody is left to wait for: the waits end here instead of spinning.
    if (sup.closing || sup.sleep_or_closing(std::chrono::milliseconds(200)))
      return Verdict{Verdict::TimedOut, std::nullopt};
  }
}

Result<ojson> services_status_command(Args& a) {
  auto sup = TRY(a.state<Supervisor>("sup"));
  auto id = TRY(a.str("projectId"));
  auto list = TRY(a.record<std::vector<Service>>("services", services_from_json));
  return blocking("reading service state was interrupted: ", [sup, id, list]() -> Result<ojson> {
    ojson out = ojson::array();
    for (const auto& s : service_statuses(*sup, id, list)) out.push_back(status_to_json(s));
    return out;
  });
}

}  // namespace pm
