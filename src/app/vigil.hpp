#pragma once
// The running marker tells a start whether the previous run ended normally; the panic log
// writes every fatal failure of a thread to the log before the earlier handler reports it.

#include <functional>
#include <optional>
#include <string>

#include "core/app.hpp"

namespace pm {

std::optional<fs::path> running_mark_path(const App& app);
// The previous marker's content (exactly as read), and the marker now holds this start's time.
std::optional<std::string> mark_running(const App& app);
void clear_running_mark(const App& app);
std::string previous_run_warning(const std::string& previous);

// Installs the panic log once: failures are logged, then handed to the handler it replaced.
void install_panic_log();

}  // namespace pm
