// Probes of service ports, shared by every status read.

#include "core/text.hpp"
#include "platform/process.hpp"
#include "processes/services.hpp"

namespace pm {

bool PortProbes::answers(const std::string& key, std::uint16_t port) {
  std::unique_lock lock(m);
  for (;;) {
    auto& e = services[key];
    if (e.port != port && !e.busy) e = Entry{port};
    if (e.port == port && e.at && now_ms() - e.at < kFreshMs) return e.answers;
    if (!e.busy) break;
    cv.wait(lock);  // another caller's probe of this service: its answer is ours
  }
  services[key].busy = true;
  lock.unlock();
  auto probe = proc::probe_port(port);
  lock.lock();
  auto& e = services[key];
  if (e.port != port) {
    // Forgotten meanwhile (a new start): the answer is kept for nobody.
    e.busy = false;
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
    e.answers = probe == proc::Probe::TimedOut && e.answered_at && now - e.answered_at < kGraceMs;
  }
  bool out = e.answers;
  cv.notify_all();
  return out;
}

void PortProbes::forget(const std::string& key) {
  std::lock_guard lock(m);
  auto it = services.find(key);
  if (it != services.end() && !it->second.busy)
    services.erase(it);
  else if (it != services.end())
    it->second.port = 0;  // the probe under way answers for nobody
}

}  // namespace pm
