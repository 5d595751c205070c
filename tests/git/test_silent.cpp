// Remotes and reads that never answer: a fetch over several repositories tells each one's end as
// it comes, a silent remote at its limit and a cancelled one as stopped, without holding the
// others up; a status read that hangs lists its repository with the time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "core/text.hpp"
#include "git/git.hpp"
#include "git_fixture.hpp"
#include "harness.hpp"

using namespace pm;
using namespace pm::test;
using namespace std::chrono;

namespace {

// A loopback port that takes connections into its queue and never says a word.
struct SilentRemote {
  SilentRemote() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentRemote() { ::close(fd); }
  std::string url() const { return "git://127.0.0.1:" + std::to_string(port) + "/never.git"; }
  int fd;
  int port = 0;
};

const char* outcome_name(FetchOutcome o) {
  static const char* const kNames[] = {"fetched", "failed", "timedOut", "stopped"};
  return kNames[static_cast<int>(o)];
}

}  // namespace

TEST_F(Git, FetchTellsEachRepositoryAsItEndsAndASilentRemoteAtItsLimit) {
  SilentRemote silent;
  fs::path remote = clone(p.root / "good");
  // Someone else pushed: the good repository has one to pull once fetched.
  fs::path other = p.h.env.dir.path / "other";
  clone(other);
  commit(other, "b.txt", "b\n", "from elsewhere");
  git(other, {"push", "-q"});
  init(p.root / "silent");
  git(p.root / "silent", {"remote", "add", "origin", silent.url()});
  init(p.root / "gone");
  git(p.root / "gone", {"remote", "add", "origin", (p.h.env.dir.path / "nowhere.git").string()});

  std::vector<std::pair<FetchResult, steady_clock::time_point>> seen;
  auto t0 = steady_clock::now();
  fetch_repos(p.root, seconds(3), nullptr, [&](const FetchResult& r) { seen.emplace_back(r, steady_clock::now()); });
  ASSERT_EQ(seen.size(), 3u);
  // The silent one ends last, at its limit; the others did not wait for it.
  const FetchResult& last = seen.back().first;
  EXPECT_EQ(last.path, "silent");
  EXPECT_STREQ(outcome_name(last.outcome), "timedOut");
  EXPECT_GE(seen.back().second - t0, seconds(3));
  std::map<std::string, const FetchResult*> by_path;
  for (const auto& [r, at] : seen) by_path[r.path] = &r;
  ASSERT_TRUE(by_path.count("good") && by_path.count("gone"));
  EXPECT_STREQ(outcome_name(by_path["good"]->outcome), "fetched");
  ASSERT_TRUE(by_path["good"]->repo);
  EXPECT_EQ(by_path["good"]->repo->behind, 1u);
  EXPECT_STREQ(outcome_name(by_path["gone"]->outcome), "failed");
  EXPECT_FALSE(by_path["gone"]->error.empty());
  EXPECT_EQ(fetch_result_json(*by_path["good"])["repo"]["behind"], 1);
}

TEST_F(Git, ACancelledFetchNamesWhatWasStillAskedAndStillAnswersTheList) {
  SilentRemote silent;
  for (const char* name : {"one", "two"}) {
    init(p.root / name);
    git(p.root / name, {"remote", "add", "origin", silent.url()});
  }
  auto fetch = std::async(std::launch::async, [&] {
    return p.h.call("git_fetch", {{"projectId", p.id}, {"runId", "f"}});
  });
  auto until = steady_clock::now() + seconds(10);
  while (git_runs_in_flight(*p.h.app->state<GitRuns>()) != 1 && steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(git_runs_in_flight(*p.h.app->state<GitRuns>()), 1u);
  // Both are waiting on their remote before the stop comes.
  std::this_thread::sleep_for(milliseconds(300));
  auto t0 = steady_clock::now();
  EXPECT_EQ(ok("git_cancel", {{"runId", "f"}}), true);
  auto answer = fetch.get();
  EXPECT_LT(steady_clock::now() - t0, seconds(3));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->size(), 2u);
  auto events = p.h.shell.events_named("git://fetch");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.payload["runId"], "f");
    EXPECT_EQ(e.payload["outcome"], "stopped") << e.payload.dump();
    EXPECT_TRUE(e.payload["repo"].is_object());
  }
}

TEST_F(Git, AStatusReadThatHangsListsItsRepositoryWithTheTimeOut) {
  init(p.root / "quick");
  init(p.root / "stuck");
  write_file(p.root / "quick" / "new.txt", "n");
  // A git whose status hangs in one repository only, as one on a stalled disk would.
  auto found = proc::run_to_end(proc::shell_command("command -v git"));
  ASSERT_TRUE(found.ok());
  std::string real = trim(found->out);
  fs::path bin = p.h.env.dir.path / "bin";
  write_file(bin / "git",
             "#!/bin/sh\ncase \"$PWD $*\" in *stuck*status*) exec sleep 60;; esac\nexec '" + real + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  PathGuard guard((bin.string() + ":/usr/bin:/bin").c_str());
  std::vector<Repo> list;
  {
    GitRunScope scope(seconds(1), nullptr);
    list = list_repos(p.root);
  }
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, Repo> by_path;
  for (const auto& r : list) by_path[r.path] = r;
  EXPECT_EQ(by_path["stuck"].status_timeout, 1u);
  EXPECT_TRUE(by_path["stuck"].changes.empty());
  EXPECT_EQ(repo_json(by_path["stuck"])["statusTimeout"], 1);
  EXPECT_FALSE(by_path["quick"].status_timeout);
  EXPECT_EQ(by_path["quick"].changes.size(), 1u);
  EXPECT_TRUE(repo_json(by_path["quick"])["statusTimeout"].is_null());
}
