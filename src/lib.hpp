#pragma once
// The program's spine: the command table, and the set-up and exit sequences that the desktop
// shell runs around its event loop.

#include <functional>

#include "core/app.hpp"
#include "core/commands.hpp"
#include "core/result.hpp"

namespace pm {

// Every command of the page, each registered by the module that owns it: built once, on first
// use (a name registered twice, or from another folder, throws there).
const CommandTable& command_table();
// A new table of every command, as command_table() builds it.
CommandTable make_command_table();

struct SetupHooks {
  // Opens the first launcher window (the desktop shell); absent in headless tests.
  std::function<Result<void>(const AppHandle&)> open_launcher;
};

// The set-up sequence: logging, registry, shared states, panic log, running marker, launcher.
// An error stops the start-up.
Result<void> setup(const AppHandle& app, const SetupHooks& hooks);
// The exit sequence, on the event loop's exit event.
void on_exit(const AppHandle& app);

}  // namespace pm
