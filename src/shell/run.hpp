#pragma once

#include <functional>
#include <string>

#include "core/app.hpp"
#include "core/commands.hpp"
#include "core/result.hpp"

namespace pm {

// What the program hands its desktop shell: the page's commands, the set-up and exit
// sequences, and how to open a launcher window. The shell knows nothing else of the program.
struct ShellHooks {
  const CommandTable* commands = nullptr;
  // Runs when the event loop is ready; `open_launcher` is empty when the driver opens the first
  // window itself. An error stops the start-up.
  std::function<Result<void>(const AppHandle&, std::function<Result<void>(const AppHandle&)> open_launcher)> setup;
  // Runs on the event loop's exit event, after the window state is saved.
  std::function<void(const AppHandle&)> on_exit;
  std::function<Result<void>(const AppHandle&, const std::string& label)> open_launcher;
  std::string launcher_label = "launcher";
};

// Builds the desktop shell, runs the set-up sequence when the event loop is ready and the exit
// sequence when it ends. Never returns.
[[noreturn]] void run(ShellHooks hooks);

}  // namespace pm
