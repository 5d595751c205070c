#pragma once
// Small helpers for the process tests: service records, polling, and reading pid files that
// the services' shell commands write.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "platform/process.hpp"

namespace pm::test {

// The job (and whether it has a cgroup) is set up once per process: a test that must also run
// without a cgroup runs itself again in a child test program with PELLOW_MARSK_NO_CGROUP=1.
// True in the child (no cgroup in use); in the parent, the child's run is checked, then false.
inline bool also_without_cgroup() {
  if (const char* v = std::getenv("PELLOW_MARSK_NO_CGROUP"); v && std::string(v) == "1") return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // The child runs this one test whatever shard the parent is (the sanitizer passes shard it).
  std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX PELLOW_MARSK_NO_CGROUP=1 /proc/" +
                        std::to_string(::getpid()) + "/exe '" + filter + "' 2>&1";
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    int status = ::pclose(f);
    EXPECT_EQ(status, 0) << out;
  } else {
    ADD_FAILURE() << "cannot run the test program again";
  }
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  return false;
}

inline json svc(const std::string& id, const std::string& command, json extra = json::object()) {
  json s = {{"id", id}, {"name", id}, {"command", command}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// Polls every 20 ms until `pred` holds or the time runs out.
inline bool eventually(const std::function<bool()>& pred, int timeout_ms = 5000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Pids written one per file by the services (`echo $! > x.pid`), once all files are there.
inline std::vector<pid_t> read_pids(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<pid_t> out;
  eventually([&] {
    out.clear();
    for (const auto& n : names) {
      std::ifstream in(dir / n);
      long v = 0;
      if (!(in >> v) || v <= 0) return false;
      out.push_back(static_cast<pid_t>(v));
    }
    return true;
  });
  return out;
}

inline bool none_alive(const std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (proc::process_alive(p)) return false;
  return true;
}

// A project folder inside the harness's temporary tree, registered.
struct TestProject {
  Harness& h;
  fs::path root;
  std::string id;
  TestProject(Harness& harness, const std::string& name = "proj")
      : h(harness), root(harness.env.dir.path / name), id(harness.add_project(root)) {}
  fs::path logs() const { return root / ".pellow-marsk" / "logs"; }
  std::string start(const json& service) { return h.text("service_start", {{"projectId", id}, {"service", service}}); }
  void stop(const std::string& sid) { (void)h.call("service_stop", {{"projectId", id}, {"serviceId", sid}}); }
  json status(const json& services) {
    auto r = h.call("services_status", {{"projectId", id}, {"services", services}});
    return r.ok() ? json::parse(r->dump()) : json();
  }
  std::string status_text(const json& service) {
    return h.text("services_status", {{"projectId", id}, {"services", json::array({service})}});
  }
  std::vector<std::string> logs_of(const std::string& sid) {
    auto r = h.call("service_logs", {{"projectId", id}, {"serviceId", sid}});
    return r.ok() ? r->get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  bool running(const json& service) { return status(json::array({service}))[0]["running"].get<bool>(); }
  // Waits until the service has ended and been reaped (a status query reaps), and its output
  // has been drained: the end note, added last, is in its log.
  bool ended(const json& service, int timeout_ms = 5000) {
    return eventually(
        [&] {
          if (running(service)) return false;
          auto l = logs_of(service["id"].get<std::string>());
          return !l.empty() && l.back().rfind("\xE2\x80\x94 ", 0) == 0;
        },
        timeout_ms);
  }
};

}  // namespace pm::test
