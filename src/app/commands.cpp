// The commands of the app folder: windows, About, the stores set aside during this run and the
// updater.

#include "core/commands.hpp"

#include "app/command_bodies.hpp"
#include "app/windows.hpp"

namespace pm {

void register_app_commands(CommandTable& t) {
  // Windows (windows.cpp).
  t.sync("open_project", open_project_command);
  t.async("open_project_in_new_window", open_project_in_new_window_command);
  t.sync("release_project", release_project_command);
  t.async("new_window", new_window_command);
  t.sync("report_boot_error", report_boot_error_command);
  // About (about.cpp).
  t.async("about", about_command);
  // The stores set aside during this run (set_aside.cpp).
  t.sync("set_aside_files", set_aside_files_command);
  t.sync("reveal_set_aside_file", reveal_set_aside_file_command);
  // The updater, under the updater plugin's names (updater.cpp).
  t.async("plugin:updater|check", updater_check_command);
  t.async("plugin:updater|download_and_install", updater_download_and_install_command);
  t.async("plugin:updater|download", updater_unsupported_command);
  t.async("plugin:updater|install", updater_unsupported_command);
}

}  // namespace pm
