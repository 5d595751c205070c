/*
 * Detects a previous run that did not end normally and gets fatal failures into the log. A start
 * reads the marker left in the config folder, then overwrites it with its own time; clearing
 * removes the file, so a marker still present at the next start means the clearing never happened.
 * Separately, a hook and a terminate handler log a failure before passing it to the handlers
 * installed earlier.
 */
#include "app/vigil.hpp"

#include <cstdio>
#include <exception>
#include <mutex>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"

namespace pm {

void install_panic_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    wrap_panic_hook([](PanicHook previous) -> PanicHook {
      return [previous](const std::string& where, const std::string& what) {
        if (log::enabled(log::Level::Error)) log::error("app_lib::vigil", "[vigil] panique : " + where + ": " + what);
        previous(where, what);
      };
    });
    // An exception that escapes the main thread ends the process; log it on the way out.
    static std::terminate_handler old_terminate = std::set_terminate([] {
      // Stays as the text when terminate was reached with no exception in flight.
      std::string what = "terminate called";
      if (auto e = std::current_exception()) what = detail::describe_exception(e);
      report_panic("main", what);
      if (old_terminate) old_terminate();
      std::abort();
    });
  });
}

std::optional<fs::path> running_mark_path(const App& app) {
  auto folder = app.app_config_folder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return std::nullopt;
  return *folder / "running.mark";
}

std::optional<std::string> mark_running(const App& app) {
  auto path = running_mark_path(app);
  if (!path) return std::nullopt;
  std::optional<std::string> previous;
  // Must come before the write below, which replaces the old content. An unreadable marker or one
  // that is not valid UTF-8 counts as no previous marker.
  if (auto bytes = read_whole_file(*path); bytes.ok() && is_valid_utf8(*bytes)) previous = bytes.release_value();
  (void)write_atomic(*path, std::to_string(now_secs()));
  return previous;
}

void clear_running_mark(const App& app) {
  auto path = running_mark_path(app);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

std::string previous_run_warning(const std::string& previous) {
  return "[vigil] la session précédente (démarrée à " + previous +
         ") ne s'est pas arrêtée normalement : plantage, arrêt forcé, ou mémoire épuisée. Ce qui suit est un "
         "nouveau départ.";
}

}  // namespace pm
