// Locks between services: a start refused by a lock another service holds, and the starts that
// wait in the supervisor until it frees.

#include <algorithm>

#include "core/log.hpp"
#include "processes/services.hpp"
#include "projects/projects.hpp"

namespace pm {

namespace {
constexpr const char* kTarget = "app_lib::services";
}

std::optional<StartOutcome> check_locks(Supervisor& sup, const std::string& project_id, const std::string& key,
                                        const std::vector<std::string>& locks) {
  if (sup.running.count(key)) return StartOutcome{StartOutcome::AlreadyRunning, {}, {}, {}, 0};
  for (const auto& lock : locks) {
    for (const auto& [k, r] : sup.running) {
      auto colon = k.find(':');
      if (colon == std::string::npos || std::string_view(k).substr(0, colon) != project_id) continue;
      if (k == key) continue;
      if (std::find(r.locks.begin(), r.locks.end(), lock) != r.locks.end())
        return StartOutcome{StartOutcome::Blocked, lock, k.substr(colon + 1), r.name, r.started_at};
    }
  }
  return std::nullopt;
}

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
        sup.waiter_running = false;
        return;
      }
      now = sup.waiting;
    }
    auto store = app->state<Store>();
    // A declared service that services.json no longer holds is no longer wanted, whoever
    // rewrote the file. A file that cannot be read drops nothing.
    std::unordered_map<std::string, std::optional<std::vector<Service>>> files;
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
      auto outcome = start_service(app, *store, sup, w.project_id, w.service);
      std::lock_guard wl(sup.waiting_m);
      auto it =
          std::find_if(sup.waiting.begin(), sup.waiting.end(), [&](const WaitingStart& x) { return x.key == w.key; });
      if (it == sup.waiting.end()) continue;
      if (outcome.ok() && outcome->type == StartOutcome::Blocked) {
        it->blocked = *outcome;
        continue;
      }
      if (!outcome.ok())
        log::warn(kTarget, "[service " + w.key + "] lancement en attente impossible : " + outcome.error());
      sup.waiting.erase(it);
      // An error is shown in the service's output, where the person looks for it.
      if (!outcome.ok()) append_service_line(sup, w.key, outcome.error());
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

Result<StartOutcome> start_or_wait(const AppHandle& app, Store& store, Supervisor& sup, const std::string& project_id,
                                   const Service& service) {
  const std::string key = service_key(project_id, service.id);
  {
    std::lock_guard wl(sup.waiting_m);
    std::erase_if(sup.waiting, [&](const WaitingStart& w) { return w.key == key; });
  }
  auto outcome = TRY(start_service(app, store, sup, project_id, service));
  if (outcome.type != StartOutcome::Blocked) return outcome;
  auto file = load_services(store, project_id);
  const bool declared =
      file.ok() && std::any_of(file->begin(), file->end(), [&](const Service& s) { return s.id == service.id; });
  bool spawn = false;
  {
    std::lock_guard wl(sup.waiting_m);
    sup.waiting.push_back(WaitingStart{key, project_id, clone_service(service), outcome, declared});
    if (!sup.waiter_running) spawn = sup.waiter_running = true;
  }
  // The thread keeps the supervisor it serves alive, should the program's end not wait for it.
  auto keep = app->state<Supervisor>();
  if (spawn && !spawn_counted(
                   sup, "[services] attente des verrous impossible : ", [app, &sup, keep] { run_waiting(app, sup); })) {
    std::lock_guard wl(sup.waiting_m);
    sup.waiter_running = false;
  }
  return outcome;
}

}  // namespace pm
