// The program's exit sequence ends every service's tree.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "lib.hpp"
#include "proc_util.hpp"
#include "processes/services.hpp"

using namespace pm;
using namespace pm::test;

// Starts two services whose background sleeps record their pids, one moved into a session of its
// own by setsid, and checks that on_exit ends both.
TEST(ServiceStop, ExitSequenceEndsEveryTree) {
  Harness h;
  TestProject p(h);
  ASSERT_EQ(p.start(svc("one", "sleep 300 & echo $! > one.pid; wait")), R"({"outcome":"started"})");
  ASSERT_EQ(p.start(svc("two", "setsid sleep 300 & echo $! > two.pid; wait")), R"({"outcome":"started"})");
  auto pids = read_pids(p.root, {"one.pid", "two.pid"});
  ASSERT_EQ(pids.size(), 2u);
  // Drops the events of the two starts, so the check below sees only on_exit's.
  h.shell.clear_events();
  on_exit(h.app);
  EXPECT_TRUE(none_alive(pids));
  EXPECT_TRUE(h.shell.events_named("service://changed").empty());  // the windows are closing
  EXPECT_TRUE(h.app->state<Supervisor>()->running.empty());
}
