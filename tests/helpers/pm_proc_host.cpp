// A separate program for the kill-on-close tests: it sets the program up as the desktop shell
// would, starts services whose commands leave grandchildren behind (one in a session of its
// own, one whose parent has already gone), prints "ready" and waits to be killed.
// `pm_proc_host <folder> agent <resources>` opens three agent conversations in the folder
// instead, with the adapter found under <resources>/vendor.
// `pm_proc_host <folder> shapes` starts the services that test what a guardian must hold (short
// lived grandchildren, a daemon with a cleared environment in a session of its own, one that
// renames itself and detaches, one that ignores SIGTERM), prints "ready <cgroup> <guardian>",
// then obeys lines on its standard input: "stop" stops them all ("stopped"), "start" starts
// them again ("ready …"), "status" answers "status" and, for each, "r" (running) or "-" and
// "l" (its keeper lost) or "-", "guardian" the guardian's pid now, "quit" ends the program as
// its own end does.
// `pm_proc_host <folder> reaped` attaches a short child and reaps it without a word, as an
// agent's end does when nothing is left of its group, prints "ready <its pid> <guardian>", then answers
// "tracked" with the number of children the job still tracks.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "agent/acp.hpp"
#include "core/app.hpp"
#include "core/log.hpp"
#include "lib.hpp"
#include "platform/jobs.hpp"
#include "processes/services.hpp"
#include "projects/projects.hpp"

namespace {
struct QuietShell : pm::Shell {
  bool window_exists(const std::string&) override { return false; }
  bool focus_window(const std::string&) override { return false; }
  pm::Result<void> create_window(const pm::WindowSpec&) override { return {}; }
  pm::Result<void> emit(const std::string*, const std::string&, const pm::ojson&) override { return {}; }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pm::log::set_stdout(false);
  QuietShell shell;
  bool agent = argc >= 4 && std::string(argv[2]) == "agent";
  auto folders = pm::resolve_folders();
  if (agent) folders.resources = argv[3];
  auto app = std::make_shared<pm::App>(folders);
  app->set_shell(&shell);
  if (auto r = pm::setup(app, pm::SetupHooks{}); !r.ok()) {
    std::cerr << r.error() << "\n";
    return 1;
  }
  auto store = app->state<pm::Store>();
  std::string id;
  {
    std::lock_guard lock(store->m);
    id = pm::add_project_folder(*store, argv[1]).id;
  }
  if (agent) {
    auto acp_state = app->state<pm::acp::AcpState>();
    auto settings = acp_state->settings();
    settings.dev_adapter_base.reset();
    acp_state->set_settings(settings);
    for (const char* conversation : {"main", "c1", "c2"}) {
      auto r = pm::acp::connect_agent(app, id, conversation, "work", argv[1]);
      if (!r.ok()) {
        std::cerr << r.error() << "\n";
        return 1;
      }
    }
  }
  auto sup = app->state<pm::Supervisor>();
  if (argc >= 3 && std::string(argv[2]) == "reaped") {
    auto spec = pm::proc::shell_command("exit 0");
    spec.out = spec.err = pm::proc::Output::Null;
    spec.cgroup_procs_fd = pm::job_cgroup_procs_fd();
    spec.cgroup_dir_fd = pm::job_cgroup_dir_fd();
    auto child = pm::proc::spawn(spec);
    if (!child.ok()) {
      std::cerr << child.error() << "\n";
      return 1;
    }
    pm::attach_to_job(child->pid, child->in_cgroup);
    pm::proc::wait_child(child->pid);
    std::cout << "ready " << child->pid << " " << pm::job_state().guardian_pid << std::endl;
    for (std::string line; std::getline(std::cin, line);)
      if (line == "tracked") std::cout << pm::job_state().tracked << std::endl;
    for (;;) ::pause();
  }
  if (argc >= 3 && std::string(argv[2]) == "shapes") {
    const char* shapes[] = {
        "while :; do (sleep 0.05 &); sleep 0.1; done",
        "env -i sh -c '(setsid sleep 300 & echo $! > envi.pid)'; exit 0",
        "perl -MPOSIX -e '$0 = \"renamed\"; exit 0 if fork; POSIX::setsid(); exit 0 if fork; open my $f, \">\", "
        "\"ren.pid\"; "
        "print $f $$; close $f; sleep 300' ; exit 0",
        "trap '' TERM; echo $$ > term.pid; while :; do sleep 1; done",
    };
    auto start_all = [&]() -> bool {
      for (const char* f : {"envi.pid", "ren.pid", "term.pid"})
        std::filesystem::remove(std::filesystem::path(argv[1]) / f);
      int n = 0;
      for (const char* c : shapes) {
        pm::Service s;
        s.id = "shape" + std::to_string(n++);
        s.name = s.id;
        s.command = c;
        auto r = pm::start_service(app, *store, *sup, id, s);
        if (!r.ok()) {
          std::cerr << r.error() << "\n";
          return false;
        }
      }
      auto st = pm::job_state();
      std::cout << "ready " << (st.cgroup ? st.cgroup->string() : "-") << " " << st.guardian_pid << std::endl;
      return true;
    };
    if (!start_all()) return 1;
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "stop") {
        for (int n = 0; n < 4; ++n) pm::stop_service(app, *sup, id, "shape" + std::to_string(n));
        std::cout << "stopped" << std::endl;
      } else if (line == "start" && !start_all()) {
        return 1;
      } else if (line == "status") {
        std::vector<pm::Service> list;
        for (int n = 0; n < 4; ++n) {
          pm::Service s;
          s.id = "shape" + std::to_string(n);
          list.push_back(s);
        }
        std::cout << "status";
        for (const auto& st : pm::service_statuses(*sup, id, list))
          std::cout << " " << (st.running ? "r" : "-") << (st.holder_lost ? "l" : "-");
        std::cout << std::endl;
      } else if (line == "guardian") {
        std::cout << pm::job_state().guardian_pid << std::endl;
      } else if (line == "quit") {
        pm::stop_all_services(*sup);  // as the program's own end does
        return 0;
      }
    }
    for (;;) ::pause();
  }
  const char* commands[] = {
      "sleep 300 & echo $! > a.pid; setsid sleep 300 & echo $! > b.pid; echo $$ > sha.pid; wait",
      "sh -c 'sleep 300 & echo $! > c.pid; wait' & echo $! > shc.pid; wait",
      // Leaves its session and loses its parent: only the cgroup still knows it.
      "setsid sh -c 'sleep 300 & echo $! > d.pid; echo $$ > shd.pid; wait' & sleep 0.2",
  };
  int n = 0;
  for (const char* c : commands) {
    if (agent) break;  // the agents' trees only
    pm::Service s;
    s.id = "s" + std::to_string(n++);
    s.name = s.id;
    s.command = c;
    auto r = pm::start_service(app, *store, *sup, id, s);
    if (!r.ok()) {
      std::cerr << r.error() << "\n";
      return 1;
    }
  }
  auto st = pm::job_state();
  std::cout << "ready " << (st.cgroup ? st.cgroup->string() : "-") << " " << st.guardian_pid << std::endl;
  for (;;) ::pause();
}
