#pragma once
// Command runs: one-off commands the agent starts for a conversation, run by the supervisor as
// build commands with ids "run-<ms>", followed to their end by a waiter thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "processes/services.hpp"

namespace pm {

struct RunStartResult {
  std::string id;
  std::string name;
  bool finished = false;
  std::optional<std::int32_t> code;
};
ojson run_start_result_json(const RunStartResult& r);

struct RunRecord {
  std::string id;
  std::string name;
  bool running = false;
  std::optional<std::int32_t> code;
};
ojson run_record_json(const RunRecord& r);

inline constexpr std::uint64_t kRunMaxWaitMs = 600000;
inline constexpr std::chrono::seconds kRunWaiterLimit{86400};

// "run-" and the start in milliseconds (13 digits); strictly increasing within the process, so
// two runs started in the same millisecond never share an id.
std::string next_run_id();
// The trimmed name, else the first three words of the trimmed command.
std::string run_name(const std::string& name, const std::string& command);

Result<RunStartResult> run_start_body(const AppHandle& app, const std::string& project_id, const std::string& name,
                                      const std::string& command, const std::optional<std::string>& dir,
                                      const std::optional<std::string>& conversation, std::optional<bool> wait,
                                      std::optional<std::uint64_t> timeout_ms);
// The blocking part of a start: start the run's service, tell the page, leave a waiter, and
// wait when asked to.
Result<RunStartResult> run_start_blocking(const AppHandle& app, const Service& service, const std::string& project_id,
                                          const std::string& conversation, std::chrono::milliseconds timeout,
                                          bool wait);
std::vector<RunRecord> runs_list_collect(Supervisor& sup, const std::string& project_id);

// The name recorded for a run of a project, if any.
std::optional<std::string> recorded_run_name(const std::string& project_id, const std::string& run_id);

// Tests: make the creation of the next waiter threads fail, as when the system refuses one.
void fail_run_waiters_for_tests(bool fail);

}  // namespace pm
