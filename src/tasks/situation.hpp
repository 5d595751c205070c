#pragma once
// The situation brief: a French text that opens every agent turn with where the project stands
// (domains, the task rule and open tasks, services and runs, captures, the arbiter, notes).
// Derived afresh from the files and the supervisor at each call; never stored.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "processes/runs.hpp"
#include "processes/services.hpp"
#include "tasks/task.hpp"

namespace pm {

// Never fails: a missing or failing source only leaves its part out. Runs on the blocking pool.
std::string build_situation(const AppHandle& app, const std::string& project_id);

std::string first_text_line(std::string_view text);
std::string shorten_at_word(std::string_view text, std::size_t max);
std::vector<Task> open_tasks(const std::vector<Task>& tasks);
std::string service_item(const Service& service, const ServiceStatus& status);
std::string run_item(const RunRecord& run);

}  // namespace pm
