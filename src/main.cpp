// The program: its back end (lib.hpp) handed to the desktop shell.
#include "app/windows.hpp"
#include "core/runtime.hpp"
#include "lib.hpp"
#include "platform/resources.hpp"
#include "platform/threads.hpp"
#include "shell/run.hpp"

int main() {
  // Every connection of the loopback server takes descriptors: take all the system allows.
  pm::raise_descriptor_limit();
  pm::map_large_blocks();
  // Before anything can start a worker: the pools name their threads through this.
  pm::set_thread_namer(&pm::name_this_thread);
  pm::ShellHooks hooks;
  hooks.commands = &pm::command_table();
  hooks.setup = [](const pm::AppHandle& app, std::function<pm::Result<void>(const pm::AppHandle&)> open_launcher) {
    pm::SetupHooks setup_hooks;
    setup_hooks.open_launcher = std::move(open_launcher);
    return pm::setup(app, setup_hooks);
  };
  hooks.on_exit = [](const pm::AppHandle& app) { pm::on_exit(app); };
  hooks.open_launcher = [](const pm::AppHandle& app, const std::string& label) {
    return pm::open_launcher_window(app, label);
  };
  hooks.launcher_label = pm::kLauncherLabel;
  pm::run(std::move(hooks));
}
