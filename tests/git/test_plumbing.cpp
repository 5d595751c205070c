// Underneath the git commands: the runner that drains both pipes, and the JSON string lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <numeric>

#include "core/ports/oneshot.hpp"
#include "core/text.hpp"
#include "git/git.hpp"
#include "git_fixture.hpp"
#include "harness.hpp"
#include "platform/process.hpp"

using namespace pm;
using namespace pm::test;

// ---- The runner underneath

TEST(RunToEnd, DrainsBothPipesTogetherAndReportsStartFailures) {
  // 200 kB on each stream: read one after the other, the child would block on the full pipe.
  auto done = proc::run_to_end(
      proc::shell_command("head -c 200000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o; exit 3"));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->code, 3);
  EXPECT_EQ(done->out, std::string(200000, 'o'));
  EXPECT_EQ(done->err, std::string(200000, 'e'));

  proc::SpawnSpec spec = proc::shell_command("true");
  spec.cwd = "/nonexistent-folder-for-a-test";
  auto missing = proc::run_to_end(spec);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(run_git("/nonexistent-folder-for-a-test", {"status"}).error(),
            "git introuvable : No such file or directory (os error 2)");
}
