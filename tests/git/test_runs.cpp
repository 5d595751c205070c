// Changes the person waits for: a commit whose hook hangs is stopped by Cancel with the state it
// left, a second change of the repository waits its turn and says behind what, and can be
// cancelled before it starts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/text.hpp"
#include "git/git.hpp"
#include "git_fixture.hpp"
#include "harness.hpp"

using namespace pm;
using namespace pm::test;
using namespace std::chrono;

namespace {

bool wait_until(const std::function<bool()>& cond, milliseconds limit = seconds(10)) {
  auto until = steady_clock::now() + limit;
  while (!cond()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

}  // namespace

TEST_F(Git, CancelStopsAHangingCommitAndTheQueueBehindIt) {
  init(p.root);
  std::string before = head(p.root);
  // The hook leaves its pid, then hangs as a hook waiting on the network would.
  fs::path marker = p.h.env.dir.path / "hook.pid";
  write_file(p.root / ".git/hooks/pre-commit", "#!/bin/sh\necho $$ > '" + marker.string() + "'\nexec sleep 120\n");
  fs::permissions(p.root / ".git/hooks/pre-commit", fs::perms::owner_all);
  write_file(p.root / "a.txt", "a");
  json args = {{"projectId", p.id}, {"repo", ""}, {"message", "m"}, {"paths", {"a.txt"}}};

  auto first = std::async(std::launch::async, [&] {
    json a = args;
    a["runId"] = "first";
    return p.h.call("git_commit", a);
  });
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker) && !trim(read_file(marker)).empty(); }));
  pid_t hook = static_cast<pid_t>(std::stol(trim(read_file(marker))));

  // A second commit of the repository waits, and says behind what.
  p.h.shell.clear_events();
  auto second = std::async(std::launch::async, [&] {
    json a = args;
    a["runId"] = "second";
    return p.h.call("git_commit", a);
  });
  ASSERT_TRUE(p.h.shell.wait_for_event("git://run"));
  auto waiting = p.h.shell.events_named("git://run");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].payload, (ojson{{"runId", "second"}, {"waiting", "commit"}}));

  // Cancelled while it waits: it never starts.
  EXPECT_EQ(ok("git_cancel", {{"runId", "second"}}), true);
  auto second_answer = second.get();
  ASSERT_FALSE(second_answer.ok());
  EXPECT_EQ(second_answer.error(), "commit cancelled before it started: nothing changed in the repository");

  // The running one ends within two seconds, hook and all, and says what it left.
  auto t0 = steady_clock::now();
  EXPECT_EQ(ok("git_cancel", {{"runId", "first"}}), true);
  auto first_answer = first.get();
  EXPECT_LT(steady_clock::now() - t0, seconds(2));
  ASSERT_FALSE(first_answer.ok());
  EXPECT_EQ(first_answer.error(), "Commit cancelled: nothing was committed; the chosen files stay staged.");
  EXPECT_TRUE(wait_until([&] { return !proc::process_alive(hook); }, seconds(2)));
  EXPECT_EQ(head(p.root), before);
  EXPECT_FALSE(fs::exists(p.root / ".git/index.lock"));
  EXPECT_EQ(git(p.root, {"status", "--porcelain"}), "A  a.txt\n");
  EXPECT_EQ(git_runs_in_flight(*p.h.app->state<GitRuns>()), 0u);

  // Once ended, the id is unknown; the repository takes the next change at once.
  EXPECT_EQ(ok("git_cancel", {{"runId", "first"}}), false);
  fs::remove(p.root / ".git/hooks/pre-commit");
  std::string made = ok("git_commit", args);
  EXPECT_EQ(made, head(p.root));
  EXPECT_NE(made, before);
}

TEST_F(Git, CancelStopsAPushWhoseHookHangs) {
  fs::path remote = clone(p.root);
  commit(p.root, "b.txt", "b\n", "second");
  std::string remote_before = git(remote, {"rev-parse", "main"});
  write_file(p.root / ".git/hooks/pre-push", "#!/bin/sh\nexec sleep 120\n");
  fs::permissions(p.root / ".git/hooks/pre-push", fs::perms::owner_all);
  auto push = std::async(std::launch::async, [&] {
    return p.h.call("git_push", {{"projectId", p.id}, {"repo", ""}, {"runId", "push"}});
  });
  // Cancelled as soon as it is known, whether git has reached its hook or not.
  ASSERT_TRUE(wait_until([&] { return git_runs_in_flight(*p.h.app->state<GitRuns>()) == 1; }));
  std::this_thread::sleep_for(milliseconds(300));
  auto t0 = steady_clock::now();
  EXPECT_EQ(ok("git_cancel", {{"runId", "push"}}), true);
  auto answer = push.get();
  EXPECT_LT(steady_clock::now() - t0, seconds(2));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "Push cancelled: nothing changed in this repository; the remote may or may not have received the commits "
            "(a fetch shows where it stands).");
  EXPECT_EQ(git(remote, {"rev-parse", "main"}), remote_before);
}

// A git that never answers (a credential helper asking a terminal nobody sees) is stopped at the
// limit of its kind, with its children, and the caller is told.
TEST_F(Git, AHungReadEndsAtItsLimit) {
  fs::path bin = p.h.env.dir.path / "bin";
  fs::path marker = p.h.env.dir.path / "child.pid";
  write_file(bin / "git", "#!/bin/sh\nsleep 60 &\necho $! > '" + marker.string() + "'\nwait\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  PathGuard guard((bin.string() + ":/usr/bin:/bin").c_str());
  auto t0 = steady_clock::now();
  Result<std::string> read = [&] {
    GitRunScope scope(seconds(1), nullptr);
    return run_git(p.root, {"status"});
  }();
  EXPECT_LT(steady_clock::now() - t0, seconds(4));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "git status gave no answer within 1 s and was stopped");
  pid_t child = static_cast<pid_t>(std::stol(trim(read_file(marker))));
  EXPECT_FALSE(proc::process_alive(child));
  // Outside any scope a read has the reads' limit: no scope is left behind.
  EXPECT_EQ(git_run_scope(), nullptr);
}

// Stopped once git has recorded the commit (its post-commit hook hangs): what git did stands, and
// the answer is the commit's, as if no stop had come.
TEST_F(Git, ACommitCancelledAfterGitRecordedItAnswersTheCommit) {
  init(p.root);
  std::string before = head(p.root);
  fs::path marker = p.h.env.dir.path / "post.pid";
  write_file(p.root / ".git/hooks/post-commit", "#!/bin/sh\necho $$ > '" + marker.string() + "'\nexec sleep 120\n");
  fs::permissions(p.root / ".git/hooks/post-commit", fs::perms::owner_all);
  write_file(p.root / "a.txt", "a");
  auto commit = std::async(std::launch::async, [&] {
    return p.h.call("git_commit", {{"projectId", p.id},
                                   {"repo", ""},
                                   {"message", "Late  \n\n\nTask: 1\n"},
                                   {"paths", {"a.txt"}},
                                   {"runId", "late"}});
  });
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker) && !trim(read_file(marker)).empty(); }));
  pid_t hook = static_cast<pid_t>(std::stol(trim(read_file(marker))));
  EXPECT_EQ(ok("git_cancel", {{"runId", "late"}}), true);
  auto answer = commit.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_NE(head(p.root), before);
  EXPECT_EQ(*answer, head(p.root));
  EXPECT_TRUE(wait_until([&] { return !proc::process_alive(hook); }, seconds(5)));
}
