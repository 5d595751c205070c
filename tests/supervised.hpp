#pragma once
// The processes folder's steps of the set-up and exit sequences, for the test programs of the
// folders that link it: the services' supervisor after the log and the registry, and every
// service stopped on the way out, as the program does.
#include <chrono>
#include <memory>

#include "harness.hpp"
#include "processes/services.hpp"

namespace pm::test {

inline Result<void> set_up_supervised(const AppHandle& app) {
  TRY(open_log_and_registry(app));
  app->manage(std::make_shared<Supervisor>());
  return {};
}

inline void stop_supervised(const AppHandle& app) {
  if (auto sup = app->state<Supervisor>()) {
    stop_all_services(*sup);
    sup->wait_threads(std::chrono::milliseconds(500));
  }
}

}  // namespace pm::test
