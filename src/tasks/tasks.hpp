#pragma once
// The task board's commands: the page's task commands, the breakdown of notes into proposed
// tasks, capture resolution and the situation brief.

#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/result.hpp"
#include "tasks/task.hpp"

namespace pm {

class CommandTable;

struct Proposed {
  std::string title;
  std::string request;
};

extern const char* const kDecomposePrompt;
// The proposals read from the agent's answer, or the page's error text.
Result<std::vector<Proposed>> read_breakdown(const std::string& answer);
Result<std::vector<Proposed>> tasks_decompose(const AppHandle& app, Store& store, const std::string& project_id,
                                              const std::string& text);

// The prompt of capture resolution for these remarks.
std::string resolve_prompt(const std::vector<std::pair<std::string, std::string>>& items, const std::string& page);
// The written tasks, batch first; "tasks://changed" once when any was written.
Result<std::vector<Task>> captures_resolve(const AppHandle& app, Store& store, const std::string& project_id,
                                           const std::vector<std::pair<std::string, std::string>>& items,
                                           const std::string& page, const std::string& stamp);

// Every command of the folder, the captures' with the board's (commands.cpp).
void register_tasks_commands(CommandTable& table);

}  // namespace pm
