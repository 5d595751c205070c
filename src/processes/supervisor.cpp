// The supervisor's keys and threads: the readers and waiters it counts, so that the exit can give
// them a moment to flush.

#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "processes/services.hpp"

namespace pm {

namespace {
constexpr const char* kTarget = "app_lib::services";
}

std::string service_key(const std::string& project_id, const std::string& service_id) {
  return project_id + ":" + service_id;
}

// True once the count reaches zero within the limit, false when time runs out with threads still
// running.
bool Supervisor::wait_threads(std::chrono::milliseconds limit) {
  std::unique_lock lock(threads_m);
  return threads_cv.wait_for(lock, limit, [&] { return live_threads == 0; });
}

// True as soon as closing is seen, false after the full delay, so a caller's loop can stop on it.
bool Supervisor::sleep_or_closing(std::chrono::milliseconds d) {
  std::unique_lock lock(threads_m);
  return threads_cv.wait_for(lock, d, [&] { return closing.load(); });
}

bool spawn_counted(Supervisor& sup, const std::string& what, std::function<void()> body) {
  {
    // Counted before the thread exists: otherwise wait_threads could see zero while this one is
    // still starting.
    std::lock_guard lock(sup.threads_m);
    ++sup.live_threads;
  }
  try {
    std::thread t([&sup, body = std::move(body)] {
      body();
      std::lock_guard lock(sup.threads_m);
      --sup.live_threads;
      sup.threads_cv.notify_all();
    });
    t.detach();
    return true;
  } catch (const std::system_error& e) {
    {
      // No thread was started, so nothing else will take back the count added above.
      std::lock_guard lock(sup.threads_m);
      --sup.live_threads;
    }
    sup.threads_cv.notify_all();
    log::warn(kTarget, what + e.what());
    return false;
  }
}
}  // namespace pm
