#include "shell/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/dialogs.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/main_thread.hpp"
#include "shell/opener.hpp"
#include "shell/shell.hpp"
#include "shell/window_icons.hpp"

namespace pm {
namespace {

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string(v) == "1";
}

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}

[[noreturn]] void panic(const std::string& what) {
  report_panic("main", what);
  std::fflush(stdout);
  std::_Exit(101);
}

struct ContextJob {
  std::optional<AppContext> context;
  std::string failure;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = build_app_context(embedded_page(), embedded_window_icons());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown";
  }
  return nullptr;
}

// The context is assembled on a thread of its own with an 8 MiB stack.
AppContext context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context, &job) != 0) panic("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context panicked during its creation: %s\n", job.failure.c_str());
    std::_Exit(101);
  }
  return std::move(*job.context);
}

struct Running {
  ShellHooks hooks;
  AppHandle app;
  std::unique_ptr<gtk::GtkShell> shell;
  std::unique_ptr<Dialogs> dialogs;
  std::unique_ptr<Opener> opener;
  bool automation = false;
  bool restart = false;
};

gboolean on_signal(gpointer data) {
  auto* r = static_cast<Running*>(data);
  if (r->shell->on_quit) r->shell->on_quit(false);
  return G_SOURCE_CONTINUE;
}

gboolean on_ready(gpointer data) {
  auto* r = static_cast<Running*>(data);
  std::function<Result<void>(const AppHandle&)> open_launcher;
  // Under the driver, the first launcher is the window its session asks for.
  if (!r->automation && r->hooks.open_launcher)
    open_launcher = [r](const AppHandle& app) { return r->hooks.open_launcher(app, r->hooks.launcher_label); };
  auto done = r->hooks.setup ? r->hooks.setup(r->app, std::move(open_launcher)) : Result<void>{};
  if (!done.ok()) panic("Failed to setup app: " + done.error());
  return G_SOURCE_REMOVE;
}

// Whether this user can open a GPU's render node (/dev/dri/renderD*), as the GL drivers do.
bool has_render_node() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/dev/dri", ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const auto& p = it->path();
    if (p.filename().string().starts_with("renderD") && ::access(p.c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

}  // namespace

void run(ShellHooks hooks) {
  auto args = command_line();
  Running r;
  r.hooks = std::move(hooks);
  r.automation = env_on("PM_AUTOMATION");
  for (const auto& a : args)
    if (a == "--automation") r.automation = true;

  g_setenv("GDK_BACKEND", "x11", FALSE);
  // Without a GPU, the web views' painter runs on Mesa's software GL, which compiles a shader
  // the first time each kind of drawing appears (a blurred shadow, a rounded border, a weight of
  // type): a dialog's first frame then waits up to a second. Painting on the CPU has no such wait.
  // A machine with a render node keeps the GPU painter; a value the person set is kept.
  if (!has_render_node() && !g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) {
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    log::info("shell", "no GPU render node: the pages are painted on the CPU");
  }
  gtk::claim_main_thread();
  AppContext context = context_on_own_thread();
  // Windows carry the identifier as their class (WM_CLASS), which the desktop entry names in
  // StartupWMClass: that is how the task bar ties them to the entry and its icon.
  g_set_prgname(context.identifier.c_str());
  g_set_application_name(context.product.c_str());
  if (!gtk_init_check(nullptr, nullptr)) panic("erreur au lancement de pellow-marsk: no display");
  // After GTK's start, which sets the class from the program name with a capital letter.
  gdk_set_program_class(context.identifier.c_str());
  // With no session bus named in the environment, GLib starts one through X (dbus-launch) the
  // first time a thread asks for it, and reads that helper's output to its end. A web view's
  // helper process started meanwhile inherits the pipes and holds them open: the read never
  // ends, nor does the start-up (GTK's settings thread and WebKit both wait on that bus). So the
  // bus is asked for here, on the main thread, before any web view can start a helper; it is
  // kept for the program's life, and everything else shares it.
  GError* bus_error = nullptr;
  if (!g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error)) {
    log::warn("shell", std::string("no session bus: ") + (bus_error ? bus_error->message : "unknown error"));
    g_clear_error(&bus_error);
  }

  AppFolders folders = resolve_folders();
  // Recorded now: once an update has replaced the file, /proc/self/exe names the old one.
  std::error_code exe_error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  // The program's own files (the agent adapter under vendor/) sit beside the executable.
  if (!exe_error) folders.resources = exe.parent_path();
  // A per-user install runs the version its link names (scripts/install-user.sh): a restart after
  // an update goes through the link, into the new version, not back into the old one's folder.
  std::filesystem::path restart_exe = exe;
  if (!exe_error && exe.parent_path().parent_path().filename() == "pellow-marsk-versions") {
    auto through_link = exe.parent_path().parent_path().parent_path() / "pellow-marsk" / exe.filename();
    std::error_code link_error;
    if (std::filesystem::exists(through_link, link_error)) restart_exe = through_link;
  }
  r.app = std::make_shared<App>(std::move(folders));
  gtk::ShellOptions options;
  options.automation = r.automation;
  options.startup_probe = env_path("PM_STARTUP_PROBE");
  options.commands = r.hooks.commands;
  options.open_launcher = r.hooks.open_launcher;
  options.launcher_label = r.hooks.launcher_label;
  r.shell = std::make_unique<gtk::GtkShell>(r.app, std::move(context), options);
  // The doubles answer only a driven program: a stray variable cannot blind a user's dialogs.
  auto canned = r.automation ? env_path("PM_TEST_DIALOGS") : std::nullopt;
  auto recorded = r.automation ? env_path("PM_TEST_OPENER") : std::nullopt;
  if (canned)
    r.dialogs = std::make_unique<gtk::CannedDialogs>(*canned);
  else
    r.dialogs = std::make_unique<gtk::GtkDialogs>();
  if (recorded)
    r.opener = std::make_unique<gtk::RecordingOpener>(*recorded);
  else
    r.opener = std::make_unique<gtk::XdgOpener>();
  r.app->set_shell(r.shell.get());
  r.app->set_dialogs(r.dialogs.get());
  r.app->set_opener(r.opener.get());
  r.shell->on_quit = [&r](bool restart) {
    r.restart = r.restart || restart;
    gtk_main_quit();
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, on_signal, &r);

  // The set-up comes before anything the loop may already hold: a driver that connected while
  // the shell was being made would otherwise have its first window opened first, before the log
  // is open and the stores are read.
  g_idle_add_full(G_PRIORITY_HIGH, on_ready, &r, nullptr);
  gtk_main();

  // The exit event: the window state first, then the program's own exit sequence.
  r.shell->save_window_state();
  if (r.hooks.on_exit) r.hooks.on_exit(r.app);
  std::fflush(stdout);
  if (r.restart) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe_error ? "/proc/self/exe" : restart_exe.c_str(), argv.data());
    report_panic("main", std::string("restart failed: ") + std::strerror(errno));
  }
  std::_Exit(0);
}

}  // namespace pm
