#pragma once
// Fixtures of the agent's own session logs under the harness's HOME.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/ports/session_kinds.hpp"
#include "harness.hpp"
#include "usage/sessions.hpp"

namespace pm::test {

// <HOME>/.claude/projects/<key of folder><suffix>
inline fs::path agent_folder(const Harness& h, const fs::path& project, const std::string& suffix = "") {
  fs::path f = h.env.home / ".claude" / "projects" / (agent_project_key(project) + suffix);
  fs::create_directories(f);
  return f;
}

inline std::string jline(const json& v) { return v.dump() + "\n"; }

inline json user_line(const json& content, const char* entrypoint = nullptr) {
  json v{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
  if (entrypoint) v["entrypoint"] = entrypoint;
  return v;
}

inline json assistant_line(const std::string& model, const json& usage, const char* entrypoint = nullptr) {
  json v{{"type", "assistant"}, {"message", {{"model", model}, {"usage", usage}, {"content", json::array()}}}};
  if (entrypoint) v["entrypoint"] = entrypoint;
  return v;
}

// A session-kinds reader standing in for the agent client's.
struct FixedKinds : SessionKinds {
  SessionKindMap map;
  SessionKindMap read(const AppHandle&) override { return map; }
};

// Changes one environment variable for the life of the object.
struct EnvOverride {
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvOverride() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace pm::test
