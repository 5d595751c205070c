#pragma once
// The task tests' project: a harness with one project whose board the commands change, a canned
// agent query, and the small readers the tests share.

#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ports/oneshot.hpp"
#include "harness.hpp"

namespace pm::test {

struct Board {
  Board() {
    setenv("TZ", "UTC", 1);
    tzset();
    root = h.env.dir.path / "shop";
    id = h.add_project(root);
  }
  fs::path dir() const { return root / ".pellow-marsk" / "tasks"; }
  fs::path file(const std::string& task) const { return dir() / (task + ".md"); }
  Result<ojson> call(const std::string& cmd, json args) {
    if (!args.contains("projectId")) args["projectId"] = id;
    return h.call(cmd, args);
  }
  std::string err(const std::string& cmd, json args) {
    auto r = call(cmd, std::move(args));
    return r.ok() ? "OK " + r->dump() : r.error();
  }
  ojson create(const std::string& task, const std::string& title, const std::string& stamp = "2026-01-01T12:00:00",
               json extra = json::object()) {
    extra["id"] = task;
    extra["title"] = title;
    extra["stamp"] = stamp;
    auto r = call("task_create", extra);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : ojson();
  }
  std::size_t changed() { return h.shell.events_named("tasks://changed").size(); }

  Harness h;
  fs::path root;
  std::string id;
};

struct CannedQuery : OneShotQuery {
  Result<std::string> run(const AppHandle&, const OneShotRequest& r) override {
    std::lock_guard lock(m);
    seen.push_back(r);
    if (error) return Err(*error);
    return answer;
  }
  std::mutex m;
  std::vector<OneShotRequest> seen;
  std::string answer;
  std::optional<std::string> error;
};

// Remark pairs as the page sends them: arrays of two texts (a braced list would make an object).
inline json pairs(const std::vector<std::pair<std::string, std::string>>& items) {
  json a = json::array();
  for (const auto& [k, v] : items) a.push_back(json::array({k, v}));
  return a;
}

inline std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

inline const char* kHead =
    "---\nid: 20260101120000\ntitle: Ligne un\nstate: en_attente\ncreated: S\nupdated: S\n---\n\n## Demande\n\n";

}  // namespace pm::test
