// The analysis of outgoing commits through the agent client's real one-shot query, with the
// scripted agent as its adapter: its usage lands in the project's root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <numeric>

#include "agent_fixture.hpp"
#include "core/ports/oneshot.hpp"
#include "core/text.hpp"
#include "git/git.hpp"
#include "git_fixture.hpp"
#include "harness.hpp"
#include "platform/process.hpp"

using namespace pm;
using namespace pm::test;

TEST_F(Git, AnalysisUsageThroughTheRealQueryLandsInTheProjectRoot) {
  fs::path lib = p.root / "packages" / "lib";
  clone(lib);
  std::string h1 = commit(lib, "a.txt", "a\n", "first change");
  std::string h2 = commit(lib, "b.txt", "b\n", "second change");

  // The agent client's own query, with the scripted agent as its adapter: it answers one
  // chantier and writes a session log of two models under the repository's key.
  json counts = {{"input_tokens", 10}, {"output_tokens", 5}};
  json scenario = {{"usage", json::array({{{"model", "claude-sonnet-4-5"}, {"usage", counts}},
                                          {{"model", "claude-haiku-4-5"}, {"usage", counts}}})},
                   {"reply", R"({"headline":"Deux","chantiers":[{"label":"Tout","hashes":[")" + h1 + R"("]}]})"}};
  write_file(p.h.env.dir.path / "scenario.json", scenario.dump());
  EnvOverride scenario_env("PM_AGENT_SCENARIO", (p.h.env.dir.path / "scenario.json").c_str());
  EnvOverride log_env("PM_AGENT_LOG", (p.h.env.dir.path / "agent.log").c_str());
  write_file(p.h.env.dir.path / "bin" / "claude", "#!/bin/sh\n");
  EnvOverride cli_env("CLAUDE_CODE_EXECUTABLE", (p.h.env.dir.path / "bin" / "claude").c_str());
  AgentFixture::install_agent(*p.h.app->resource_folder());
  auto state = p.h.app->state<acp::AcpState>();
  ASSERT_TRUE(state);
  auto settings = state->settings();
  settings.dev_adapter_base.reset();
  state->set_settings(settings);

  ojson a = ok("git_pending_analysis", {{"repo", "packages/lib"}});
  EXPECT_EQ(a.dump(), R"({"headline":"Deux","chantiers":[{"label":"Tout","detail":"","hashes":[")" + h1 +
                          R"("]},{"label":"Autres","detail":"","hashes":[")" + h2 + R"("]}],"error":""})");

  std::string usage = read_file(p.root / ".pellow-marsk" / "usage.jsonl");
  std::vector<std::string> models;
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) {
    json e = json::parse(line);
    EXPECT_EQ(e["label"], "commits");
    models.push_back(e["model"]);
  }
  EXPECT_EQ(models, (std::vector<std::string>{"claude-haiku-4-5", "claude-sonnet-4-5"}));
  EXPECT_FALSE(fs::exists(lib / ".pellow-marsk"));
  EXPECT_EQ(git(lib, {"status", "--porcelain"}), "");
  // The agent ran in the repository; its log there is gone.
  fs::path logs = p.h.env.home / ".claude" / "projects" / agent_project_key(lib);
  EXPECT_TRUE(fs::exists(logs));
  EXPECT_TRUE(fs::is_empty(logs));
}
