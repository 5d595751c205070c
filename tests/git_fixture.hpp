#pragma once
// The git tests' project: real git on repositories made in the harness's temporary tree, with no
// user or system setting, and the helpers the tests share.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "git/git.hpp"
#include "harness.hpp"
#include "platform/process.hpp"

namespace pm::test {

// Real git on repositories made in the harness's temporary tree; no user or system setting.
struct Git : ::testing::Test {
  Git() {
    ::setenv("GIT_CONFIG_GLOBAL", (p.h.env.home / ".gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    write_file(p.h.env.home / ".gitconfig", "[init]\n\tdefaultBranch = main\n");
  }

  // Runs git in `dir`; the test fails when git does.
  std::string git(const fs::path& dir, std::vector<std::string> args) {
    proc::SpawnSpec spec;
    spec.program = "git";
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = dir;
    auto done = proc::run_to_end(spec);
    EXPECT_TRUE(done.ok()) << done.error();
    if (!done.ok()) return "";
    EXPECT_EQ(done->code, 0) << "git " << args[0] << ": " << done->err;
    return done->out;
  }
  void identity(const fs::path& dir) {
    git(dir, {"config", "user.name", "Test"});
    git(dir, {"config", "user.email", "test@example.com"});
  }
  void init(const fs::path& dir, bool with_commit = true) {
    fs::create_directories(dir);
    git(dir, {"init", "-q"});
    identity(dir);
    if (with_commit) commit(dir, "README", "hello\n", "first");
  }
  std::string commit(const fs::path& dir, const std::string& name, const std::string& content,
                     const std::string& message) {
    write_file(dir / name, content);
    git(dir, {"add", "--", name});
    git(dir, {"commit", "-q", "-m", message});
    return head(dir);
  }
  std::string head(const fs::path& dir) { return trim(git(dir, {"rev-parse", "--short", "HEAD"})); }
  // A bare remote beside the project and a clone of it at `dir`, one commit pushed upstream.
  fs::path clone(const fs::path& dir, const std::string& remote_name = "remote.git") {
    fs::path remote = p.h.env.dir.path / remote_name;
    if (!fs::exists(remote)) {
      fs::create_directories(remote);
      git(remote, {"init", "-q", "--bare"});
      fs::path seed = p.h.env.dir.path / ("seed-" + remote_name);
      init(seed);
      git(seed, {"remote", "add", "origin", remote.string()});
      git(seed, {"push", "-q", "-u", "origin", "main"});
    }
    fs::create_directories(dir.parent_path());
    git(dir.parent_path(), {"clone", "-q", remote.string(), dir.filename().string()});
    identity(dir);
    return remote;
  }

  Result<ojson> call(const std::string& cmd, json args = json::object()) {
    if (!args.contains("projectId")) args["projectId"] = p.id;
    return p.h.call(cmd, args);
  }
  ojson ok(const std::string& cmd, json args = json::object()) {
    auto r = call(cmd, std::move(args));
    EXPECT_TRUE(r.ok()) << cmd << ": " << r.error();
    return r.ok() ? *r : ojson();
  }
  std::string err(const std::string& cmd, json args = json::object()) {
    auto r = call(cmd, std::move(args));
    return r.ok() ? "OK " + r->dump() : r.error();
  }

  ProjectHarness p;
};

inline std::vector<std::string> repo_paths(const ojson& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r["path"].get<std::string>());
  return out;
}

struct PathGuard {
  explicit PathGuard(const char* value) : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value, 1);
  }
  ~PathGuard() { ::setenv("PATH", old.c_str(), 1); }
  std::string old;
};

}  // namespace pm::test
