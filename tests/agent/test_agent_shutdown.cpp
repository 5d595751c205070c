// The agent client's shutdown (the adapter's tree goes with it, on exit and when the program is
// killed), and the shipped adapter answering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent_fixture.hpp"
#include "agent_helpers.hpp"
#include "core/ports/oneshot.hpp"
#include "platform/jobs.hpp"
#include "platform/process.hpp"
#include "projects/projects.hpp"
#include "tasks/situation.hpp"

using namespace pm;
using namespace pm::test;

// Stopping a conversation has to end the process its adapter started as well as the adapter
// itself. The grandchild is checked to be alive first, since its absence afterwards would
// otherwise prove nothing.
TEST(AgentShutdown, TheAgentsGrandchildGoesWithIt) {
  AgentFixture f(json{{"grandchild", true}});
  ASSERT_TRUE(f.start().ok());
  auto g = pids_logged(f, "grandchild");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_TRUE(proc::process_alive(g[0]));
  ASSERT_TRUE(f.h().call("acp_stop", {{"projectId", f.id()}, {"conversation", "main"}}).ok());
  EXPECT_TRUE(gone_soon(g[0]));
  EXPECT_TRUE(gone_soon(pids_logged(f, "start")[0]));
}

TEST(AgentShutdown, ExitEndsEveryLiveConversation) {
  // The process ids outlive the block, so they can still be checked once the fixture is destroyed.
  std::vector<pid_t> all;
  {
    AgentFixture f(json{{"grandchild", true}});
    for (const char* c : {"main", "c1", "c2"}) ASSERT_TRUE(f.start(c).ok());
    for (const char* k : {"start", "grandchild"})
      for (pid_t p : pids_logged(f, k)) all.push_back(p);
    // Three conversations with an adapter and a grandchild each make six processes.
    ASSERT_EQ(all.size(), 6u);
    acp::shutdown_all_agents(f.state());
    // Both checks run right after the call without waiting, so the shutdown must have emptied the
    // connections and announced every closing before it returns.
    EXPECT_TRUE(f.state().connections.empty());
    EXPECT_EQ(f.h().shell.events_named("acp://closed").size(), 3u);
  }
  for (pid_t p : all) EXPECT_FALSE(proc::process_alive(p)) << p;
}

TEST(AgentShutdown, ASigkilledProgramTakesEveryAgentsTreeWithIt) {
  // The program runs apart (it is the one killed), with three conversations whose agents each
  // leave a grandchild in a session of its own.
  AgentFixture f(json{{"grandchild", "detached"}});
  fs::path resources = f.h().env.dir.path / "host-resources";
  AgentFixture::install_agent(resources);
  proc::SpawnSpec spec;
  spec.program = PM_PROC_HOST;
  spec.argv = {PM_PROC_HOST, f.p.root.string(), "agent", resources.string()};
  auto host = proc::spawn(spec);
  ASSERT_TRUE(host.ok()) << host.error();
  std::string line;
  {
    proc::LineReader reader(host->out.release());
    // If the host ends without printing anything, the line stays empty and falls into the failure
    // branch below.
    reader.next(line);
  }
  if (line.rfind("ready ", 0) != 0) {
    ::kill(host->pid, SIGKILL);
    // The host is killed before its error output is read to the end; while it lived it could hold
    // the stream open and this loop would not finish.
    proc::LineReader err(host->err.release());
    std::string why, l;
    while (err.next(l)) why += l + "\n";
    proc::wait_child(host->pid);
    FAIL() << line << why;
  }
  auto agents = pids_logged(f, "start");
  auto grandchildren = pids_logged(f, "grandchild");
  ASSERT_EQ(agents.size(), 3u);
  ASSERT_EQ(grandchildren.size(), 3u);
  // A grandchild that had already ended would make the final checks pass for the wrong reason.
  for (pid_t p : grandchildren) ASSERT_TRUE(proc::process_alive(p)) << p;

  ::kill(host->pid, SIGKILL);
  proc::wait_child(host->pid);
  for (pid_t p : agents) EXPECT_TRUE(gone_soon(p, 5000)) << p;
  for (pid_t p : grandchildren) EXPECT_TRUE(gone_soon(p, 5000)) << p;
}

// The real adapter is launched directly, without a conversation around it, and must answer one
// initialize request with protocol version 1. Where it is not installed, the test is skipped.
TEST(AgentAdapter, TheShippedAdapterAnswersInitialize) {
  fs::path base = PM_SOURCE_DIR;
  if (!fs::exists(adapter_script_under(base))) GTEST_SKIP() << "scripts/install.sh has not installed vendor/";
  AgentFixture f;
  // With the vendor folder gone from the resources, the adapter has to come from dev_adapter_base,
  // set just below.
  fs::remove_all(*f.h().app->resource_folder() / "vendor");
  auto s = f.state().settings();
  s.dev_adapter_base = base;
  s.request_wait = std::chrono::milliseconds(60000);
  f.state().set_settings(s);
  auto launched = acp::launch_adapter(*f.h().app, s, acp::Profile::OneShot, f.p.root);
  ASSERT_TRUE(launched.ok()) << launched.error();
  acp::Channel ch(std::move(launched->in));
  ASSERT_TRUE(
      ch.in
          .write_message(json{{"id", 1},
                              {"jsonrpc", "2.0"},
                              {"method", "initialize"},
                              {"params",
                               {{"clientCapabilities",
                                 {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", false}}},
                                {"protocolVersion", 1}}}})
          .ok());
  proc::LineReader reader(launched->out.release());
  std::string line;
  std::optional<json> reply;
  // The adapter may print other lines first, so reading goes on until a message with id 1 arrives
  // or the output ends. Parsing without exceptions turns a line that is not JSON into a discarded
  // value, which is skipped.
  while (!reply && reader.next(line)) {
    json m = json::parse(line, nullptr, false);
    if (!m.is_discarded() && m.contains("id") && m["id"] == 1) reply = m;
  }
  // The adapter is ended before the assertions below, because a failing one returns at once and
  // would leave it running.
  ch.in.close();
  kill_tree(launched->pid);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->contains("result")) << reply->dump();
  EXPECT_EQ((*reply)["result"]["protocolVersion"], 1);
}
