#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "harness.hpp"
#include "platform/jobs.hpp"
#include "proc_util.hpp"
#include "processes/services.hpp"

using namespace pm;
using namespace pm::test;

namespace {

const std::string ESC = "\x1b";

// A listening socket on a loopback address and a port the system picks.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(bool v6_only_loopback = false) {
    if (v6_only_loopback) {
      fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin6_port);
    } else {
      // Close-on-exec, as the program's own sockets: a service started here must not hold it.
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    ::listen(fd, 8);
  }
  ~Listener() { ::close(fd); }
};

}  // namespace

TEST(ServiceLocks, SharedLockBlocksWithinAProjectOnly) {
  Harness h;
  TestProject p1(h, "p1"), p2(h, "p2");
  json a = svc("a", "sleep 30", {{"name", "A"}, {"locks", {"target"}}});
  json b = svc("b", "sleep 30", {{"name", "B"}, {"locks", {"other", "target"}}});
  ASSERT_EQ(p1.start(a), R"({"outcome":"started"})");
  auto since = p1.status(json::array({a}))[0]["startedAt"].get<std::int64_t>();
  EXPECT_EQ(p1.start(b),
            R"({"outcome":"blocked","lock":"target","by_id":"a","byName":"A","since":)" + std::to_string(since) + "}");
  // Running already wins over any lock.
  EXPECT_EQ(p1.start(a), R"({"outcome":"alreadyRunning"})");
  // Other projects, and locks that differ in case, do not conflict.
  EXPECT_EQ(p2.start(b), R"({"outcome":"started"})");
  EXPECT_EQ(p1.start(svc("c", "sleep 30", {{"locks", {"Target"}}})), R"({"outcome":"started"})");
  // Only the starts that happened told the page, each with its project.
  auto changed = h.shell.events_named("service://changed");
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[0].payload, p1.id);
  EXPECT_EQ(changed[1].payload, p2.id);
}

// A start the page asked for while the lock was held waits in the supervisor: it is made when
// the lock frees, with no status read to drive it; a stop of the waiting service drops it.
TEST(ServiceLocks, ABlockedStartWaitsInTheSupervisorUntilTheLockFrees) {
  Harness h;
  TestProject p(h);
  json a = svc("a", "while [ ! -e go ]; do sleep 0.05; done", {{"name", "A"}, {"kind", "build"}, {"locks", {"db"}}});
  json b = svc("b", "echo b ran", {{"name", "B"}, {"kind", "build"}, {"locks", {"db"}}});
  json c = svc("c", "echo c ran", {{"name", "C"}, {"kind", "build"}, {"locks", {"db"}}});
  ASSERT_EQ(p.start(a), R"({"outcome":"started"})");
  ASSERT_EQ(json::parse(p.start(b))["outcome"], "blocked");
  ASSERT_EQ(json::parse(p.start(c))["outcome"], "blocked");
  auto st = p.status(json::array({b, c}));
  EXPECT_EQ(st[0]["waiting"]["lock"], "db");
  EXPECT_EQ(st[0]["waiting"]["by_id"], "a");
  EXPECT_FALSE(st[0]["running"].get<bool>());
  p.stop("c");  // no longer wanted
  EXPECT_FALSE(p.status(json::array({c}))[0].contains("waiting"));

  write_file(p.root / "go", "");
  // Only the output is read here: nothing but the supervisor itself reaps A and starts B.
  EXPECT_TRUE(eventually([&] { return p.logs_of("b") == std::vector<std::string>{"b ran"}; }));
  EXPECT_FALSE(p.status(json::array({b}))[0].contains("waiting"));
  EXPECT_TRUE(p.ended(b));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(p.logs_of("c").empty());  // the dropped wait never ran
}

// A wait is dropped once services.json no longer declares its service, whoever rewrote the file
// (here an editor outside the program); a start of a service declared nowhere keeps waiting.
TEST(ServiceLocks, AWaitEndsWhenItsServiceLeavesTheFile) {
  Harness h;
  TestProject p(h);
  json a = svc("a", "while [ ! -e go ]; do sleep 0.05; done", {{"kind", "build"}, {"locks", {"db"}}});
  json b = svc("b", "echo b ran", {{"kind", "build"}, {"locks", {"db"}}});
  json plan = svc("install--root", "echo plan ran", {{"kind", "build"}, {"locks", {"db"}}});
  ASSERT_TRUE(h.call("services_write", {{"projectId", p.id}, {"services", json::array({a, b})}}).ok());
  ASSERT_EQ(p.start(a), R"({"outcome":"started"})");
  ASSERT_EQ(json::parse(p.start(b))["outcome"], "blocked");
  ASSERT_EQ(json::parse(p.start(plan))["outcome"], "blocked");
  ASSERT_TRUE(p.status(json::array({b}))[0].contains("waiting"));
  h.shell.clear_events();

  auto file = p.root / ".pellow-marsk" / "services.json";
  write_file(file, R"({"services": [)" + json(a).dump() + "]}");
  EXPECT_TRUE(eventually([&] { return !p.status(json::array({b}))[0].contains("waiting"); }));
  EXPECT_FALSE(h.shell.events_named("service://changed").empty());
  EXPECT_TRUE(p.status(json::array({plan}))[0].contains("waiting"));

  write_file(p.root / "go", "");
  EXPECT_TRUE(eventually([&] { return p.logs_of("install--root") == std::vector<std::string>{"plan ran"}; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(p.logs_of("b").empty());  // the removed build never ran
}

TEST(ServiceLocks, EndedButUnreapedHolderDoesNotBlock) {
  Harness h;
  TestProject p(h);
  json a = svc("a", "exit 4", {{"locks", {"target"}}});
  ASSERT_EQ(p.start(a), R"({"outcome":"started"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ended, nothing has reaped it yet
  EXPECT_EQ(p.start(svc("b", "sleep 30", {{"locks", {"target"}}})), R"({"outcome":"started"})");
  auto logs = p.logs_of("a");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "\xE2\x80\x94 terminé, code 4");
  EXPECT_EQ(p.status(json::array({a}))[0]["lastExit"], 4);
}

TEST(ServiceLocks, SimultaneousStartsLeaveOneChild) {
  Harness h;
  TestProject p(h);
  json s = svc("a", "sleep 37.0413");
  std::vector<std::future<std::string>> starts;
  for (int i = 0; i < 4; ++i) starts.push_back(std::async(std::launch::async, [&] { return p.start(s); }));
  int started = 0;
  for (auto& f : starts) {
    auto r = f.get();
    if (r == R"({"outcome":"started"})")
      ++started;
    else
      EXPECT_EQ(r, R"({"outcome":"alreadyRunning"})");
  }
  EXPECT_EQ(started, 1);
  auto count = [] {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc")) {
      std::string cmd = read_file(e.path() / "cmdline");
      if (cmd.find("37.0413") != std::string::npos && cmd.rfind("sleep", 0) == 0 &&
          proc::process_alive(std::stoi(e.path().filename())))
        ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return count() == 1; })) << count();
}

// A service's shell holds its three streams and nothing else of ours (nor of the guardian's).
TEST(ServiceStart, TheShellHoldsOnlyItsThreeStreams) {
  also_without_cgroup();
  Harness h;
  TestProject p(h);
  json s = svc("fds", "ls /proc/$$/fd");
  ASSERT_EQ(p.start(s), R"({"outcome":"started"})");
  ASSERT_TRUE(p.ended(s));
  EXPECT_EQ(p.logs_of("fds"), (std::vector<std::string>{"0", "1", "2", "\xE2\x80\x94 terminé (code 0)"}));
}

TEST(ServiceStart, FoldersCommandsAndErrors) {
  Harness h;
  TestProject p(h);
  fs::create_directories(p.root / "sub dir");
  write_file(p.root / "afile", "x");
  EXPECT_EQ(p.start(svc("a", "pwd; echo \"$NO_COLOR $FORCE_COLOR\"", {{"dir", "  sub dir "}})),
            R"({"outcome":"started"})");
  EXPECT_EQ(p.start(svc("b", "pwd", {{"dir", " \t"}})), R"({"outcome":"started"})");
  EXPECT_EQ(p.start(svc("c", "")), R"({"outcome":"started"})");  // an empty command is not refused
  EXPECT_TRUE(p.ended(svc("a", "")));
  EXPECT_TRUE(p.ended(svc("b", "")));
  EXPECT_EQ(p.logs_of("a"),
            (std::vector<std::string>{(p.root / "sub dir").string(), "1 0", "\xE2\x80\x94 terminé (code 0)"}));
  EXPECT_EQ(p.logs_of("b").front(), p.root.string());
  EXPECT_EQ(p.start(svc("d", "true", {{"dir", "afile"}})), "ERR: folder not found: " + (p.root / "afile").string());
  EXPECT_EQ(p.start(svc("d", "true", {{"dir", "missing"}})), "ERR: folder not found: " + (p.root / "missing").string());
  EXPECT_EQ(h.text("service_start", {{"projectId", "nope"}, {"service", svc("d", "true")}}),
            "ERR: unknown project: nope");
}

TEST(ServiceOutput, PortsEscapesProgressAndLogFile) {
  Harness h;
  TestProject p(h);
  std::string cmd = "printf '" + ESC + "[32mready " + ESC +
                    "[0m at http://localhost:5173\\n'; echo 'also 0.0.0.0:8080'; " +
                    "printf '10%%\\r50%%\\r100%%\\n'; printf 'crlf\\r\\n'; echo err >&2; echo; " + "printf '" + ESC +
                    "]0;title\\a" + ESC + "[1mbold\\n'";
  json s = svc("web", cmd);
  ASSERT_EQ(p.start(s), R"({"outcome":"started"})");
  ASSERT_TRUE(p.ended(s));
  EXPECT_EQ(
      p.status_text(s),
      R"([{"id":"web","running":false,"pid":null,"startedAt":null,"lastExit":0,"ready":null,"detectedPort":5173}])");
  auto lines = p.logs_of("web");
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has(ESC + "[32mready " + ESC + "[0m at http://localhost:5173"));
  EXPECT_TRUE(has("100%"));
  EXPECT_TRUE(has("crlf"));
  EXPECT_TRUE(has("err"));
  EXPECT_TRUE(has(""));
  EXPECT_TRUE(has(ESC + "]0;title\a" + ESC + "[1mbold"));
  ASSERT_TRUE(eventually([&] { return read_file(p.logs() / "web.log").find("bold\n") != std::string::npos; }));
  std::string logfile = read_file(p.logs() / "web.log");
  EXPECT_NE(logfile.find("ready  at http://localhost:5173\n"), std::string::npos);
  EXPECT_EQ(logfile.find(ESC), std::string::npos);
  EXPECT_EQ(logfile.find("terminé"), std::string::npos);  // notes are for the buffer only
  EXPECT_NE(logfile.find("\n100%\n"), std::string::npos);
  EXPECT_NE(logfile.find("\n\n"), std::string::npos);  // the empty line stays a line
  // The data folder's .gitignore keeps the logs out of the repository.
  EXPECT_NE(read_file(p.root / ".pellow-marsk" / ".gitignore").find("logs/"), std::string::npos);
}

TEST(ServiceOutput, BufferKeepsTheLast400LinesAndLogsRotate) {
  Harness h;
  TestProject p(h);
  json s = svc("gen", "i=1; while [ $i -le 401 ]; do echo line$i; i=$((i+1)); done");
  ASSERT_EQ(p.start(s), R"({"outcome":"started"})");
  // Before the exit is reaped the buffer holds lines 2 to 401.
  ASSERT_TRUE(eventually([&] { return !p.logs_of("gen").empty() && p.logs_of("gen").back() == "line401"; }));
  auto lines = p.logs_of("gen");
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front(), "line2");
  ASSERT_TRUE(p.ended(s));
  lines = p.logs_of("gen");
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front(), "line3");  // the exit note pushed line 2 out
  EXPECT_EQ(lines.back(), "\xE2\x80\x94 terminé (code 0)");

  // A second start: the old log is the previous one; a silent start still gets an empty log.
  ASSERT_TRUE(eventually([&] { return read_file(p.logs() / "gen.log").find("line401\n") != std::string::npos; }));
  std::string first = read_file(p.logs() / "gen.log");
  ASSERT_EQ(p.start(svc("gen", "true")), R"({"outcome":"started"})");
  ASSERT_TRUE(p.ended(s));
  EXPECT_EQ(read_file(p.logs() / "gen.prev.log"), first);
  EXPECT_EQ(read_file(p.logs() / "gen.log"), "");
  EXPECT_EQ(p.logs_of("gen"), (std::vector<std::string>{"\xE2\x80\x94 terminé (code 0)"}));
  EXPECT_EQ(p.logs_of("never"), std::vector<std::string>{});
  EXPECT_EQ(h.text("service_logs", {{"projectId", "unknown"}, {"serviceId", "x"}}), "[]");
}

TEST(ServiceOutput, EndlessLineIsCapped) {
  Harness h;
  TestProject p(h);
  // 1 MiB without a line feed, then a short line.
  json s = svc("flood", "head -c 1048576 /dev/zero | tr '\\0' x; echo; echo after");
  ASSERT_EQ(p.start(s), R"({"outcome":"started"})");
  ASSERT_TRUE(p.ended(s));
  auto lines = p.logs_of("flood");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 64u * 1024);
  EXPECT_EQ(lines[1], "after");
}

TEST(ServiceOutput, UnsafeIdsGetNoLogFile) {
  Harness h;
  TestProject p(h);
  fs::create_directories(p.root / "x");
  for (std::string id : {"../escape", "x/y", "a\\b", "..", "."}) {
    json s = svc(id, "echo hi");
    ASSERT_EQ(p.start(s), R"({"outcome":"started"})") << id;
    ASSERT_TRUE(p.ended(s)) << id;
    EXPECT_EQ(p.logs_of(id).front(), "hi") << id;  // the output is still captured
    EXPECT_NE(h.log_text().find("[service " + p.id + ":" + id + "]"), std::string::npos) << id;
  }
  EXPECT_FALSE(fs::exists(p.root / ".pellow-marsk" / "escape.log"));
  EXPECT_FALSE(fs::exists(p.logs() / "x" / "y.log"));
  EXPECT_FALSE(fs::exists(p.logs() / "...log"));
  int files = 0;
  for (auto& e : fs::directory_iterator(p.logs())) (void)e, ++files;
  EXPECT_EQ(files, 0);
}

TEST(ServiceOutput, BadBytesBecomeReplacementCharacters) {
  Harness h;
  TestProject p(h);
  json s = svc("bin", "printf 'caf\\351\\n'; printf 'ok \\303\\251\\n'");
  ASSERT_EQ(p.start(s), R"({"outcome":"started"})");
  ASSERT_TRUE(p.ended(s));
  auto lines = p.logs_of("bin");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "caf\xEF\xBF\xBD");
  EXPECT_EQ(lines[1], "ok \xC3\xA9");
}

TEST(ServiceOutput, DetectPortAndStripAnsi) {
  struct PortCase {
    const char* line;
    std::optional<std::uint16_t> port;
  };
  for (const auto& c : std::vector<PortCase>{
           {"Local: http://localhost:5173/", 5173},
           {"listening on 0.0.0.0:8080", 8080},
           {"localhost:0 then 127.0.0.1:3000", 3000},
           {"localhost:65536 and 0.0.0.0:4000", 4000},
           {"localhost:x localhost:3000", std::nullopt},
           {"LOCALHOST:3000", std::nullopt},
           {"[::1]:3000", std::nullopt},
           {"127.0.0.1:00080", 80},
           {"mylocalhost:9000", 9000},
       })
    EXPECT_EQ(detect_port(c.line), c.port) << c.line;
  EXPECT_EQ(strip_ansi("\x1b[1;32mgo\x1b[0m"), "go");
  EXPECT_EQ(strip_ansi("a\x1b]8;;http://x\x1b\\link\x1b]8;;\x07 b"), "alink b");
  EXPECT_EQ(strip_ansi("a\x1b[12"), "a");
  EXPECT_EQ(strip_ansi("a\x1b]never ends"), "a");
  EXPECT_EQ(strip_ansi("a\x1b(Bz\x1b"), "aBz");
}

TEST(ServiceStatus, ExitCodesAndStops) {
  Harness h;
  TestProject p(h);
  json s = svc("s", "echo at localhost:4321; exit 1");
  ASSERT_EQ(p.start(s), R"({"outcome":"started"})");
  ASSERT_TRUE(p.ended(s));
  EXPECT_EQ(
      p.status_text(s),
      R"([{"id":"s","running":false,"pid":null,"startedAt":null,"lastExit":1,"ready":null,"detectedPort":4321}])");
  // Started again, then stopped from the workbench: no exit code.
  ASSERT_EQ(p.start(svc("s", "sleep 30")), R"({"outcome":"started"})");
  auto running = p.status(json::array({s}))[0];
  EXPECT_TRUE(running["running"].get<bool>());
  EXPECT_TRUE(running["pid"].is_number());
  EXPECT_TRUE(running["lastExit"].is_null());
  EXPECT_TRUE(running["detectedPort"].is_null());  // a new start, a new port cell
  p.stop("s");
  EXPECT_EQ(
      p.status_text(s),
      R"([{"id":"s","running":false,"pid":null,"startedAt":null,"lastExit":null,"ready":null,"detectedPort":null}])");
  // Killed by a signal: 128 + the signal.
  json k = svc("k", "kill -9 $$");
  ASSERT_EQ(p.start(k), R"({"outcome":"started"})");
  ASSERT_TRUE(p.ended(k));
  EXPECT_EQ(p.status(json::array({k}))[0]["lastExit"], 137);
  EXPECT_EQ(p.status(json::array()).dump(), "[]");
}

TEST(ServiceStatus, ReadinessProbesIPv4LoopbackOnly) {
  Harness h;
  TestProject p(h);
  Listener v4, v6(true), closed;
  std::uint16_t dead = closed.port;
  ::close(closed.fd);
  closed.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  json announced = svc("a", "echo http://localhost:" + std::to_string(v4.port) + "; sleep 30", {{"port", dead}});
  // A declared port that was free at the start and answers now.
  std::uint16_t later_port;
  {
    Listener probe;
    later_port = probe.port;
  }
  json declared = svc("b", "sleep 30", {{"port", later_port}});
  json v6only = svc("c", "sleep 30", {{"port", v6.port}});
  json noport = svc("d", "sleep 30");
  // A declared port another program held before the start: its answer is not the service's.
  json taken = svc("e", "sleep 30", {{"port", v4.port}});
  for (auto& s : {announced, declared, v6only, noport, taken}) ASSERT_EQ(p.start(s), R"({"outcome":"started"})");
  Listener later;
  ::close(later.fd);
  later.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(later.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(later_port);
  ASSERT_EQ(::bind(later.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(later.fd, 8);
  ASSERT_TRUE(eventually([&] { return !p.logs_of("a").empty(); }));
  auto st = p.status(json::array({announced, declared, v6only, noport, taken}));
  EXPECT_EQ(st[0]["ready"], true);  // the announced port wins over the declared one
  EXPECT_EQ(st[0]["detectedPort"], v4.port);
  EXPECT_EQ(st[1]["ready"], true);
  EXPECT_EQ(st[2]["ready"], false);
  EXPECT_TRUE(st[3]["ready"].is_null());
  EXPECT_EQ(st[4]["ready"], false);
  // A port shared (SO_REUSEPORT) with another program: ready once the service's own process
  // listens there too.
  int shared = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(shared, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  a.sin_port = 0;
  ASSERT_EQ(::bind(shared, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(shared, 8);
  socklen_t len = sizeof a;
  ::getsockname(shared, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t shared_port = ntohs(a.sin_port);
  json own = svc("f",
                 "sleep 0.5; exec python3 -c 'import socket,time; s=socket.socket(); "
                 "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1); s.bind((\"127.0.0.1\", " +
                     std::to_string(shared_port) + ")); s.listen(); time.sleep(30)'",
                 {{"port", shared_port}});
  ASSERT_EQ(p.start(own), R"({"outcome":"started"})");
  EXPECT_EQ(p.status(json::array({own}))[0]["ready"], false);
  EXPECT_TRUE(eventually([&] { return p.status(json::array({own}))[0]["ready"] == true; }));
  ::close(shared);
}

TEST(ServiceVerdicts, AsTheKindsSay) {
  Harness h;
  TestProject p(h);
  auto& sup = *h.app->state<Supervisor>();
  auto service = [](const json& j) { return service_from_json(j).value(); };
  using namespace std::chrono_literals;
  Listener l;

  Service build = service(svc("b", "exit 0", {{"kind", "build"}}));
  ASSERT_EQ(p.start(svc("b", "exit 0", {{"kind", "build"}})), R"({"outcome":"started"})");
  auto v = wait_for_verdict(sup, p.id, build, 5s);
  EXPECT_EQ(v.type, Verdict::Finished);
  EXPECT_EQ(v.code, 0);

  Service check = service(svc("c", "sleep 30", {{"kind", "check"}}));
  ASSERT_EQ(p.start(svc("c", "sleep 30")), R"({"outcome":"started"})");
  EXPECT_EQ(wait_for_verdict(sup, p.id, check, 0s).type, Verdict::TimedOut);
  auto stopper = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    p.stop("c");
  });
  v = wait_for_verdict(sup, p.id, check, 10s);
  EXPECT_EQ(v.type, Verdict::Finished);
  EXPECT_EQ(v.code, -1);  // stopped from the workbench
  stopper.get();

  Service ready = service(svc("r", "sleep 30", {{"port", l.port}}));
  ASSERT_EQ(p.start(svc("r", "sleep 30")), R"({"outcome":"started"})");
  EXPECT_EQ(wait_for_verdict(sup, p.id, ready, 5s).type, Verdict::Ready);

  Service exits = service(svc("e", "exit 2"));
  ASSERT_EQ(p.start(svc("e", "exit 2")), R"({"outcome":"started"})");
  v = wait_for_verdict(sup, p.id, exits, 5s);
  EXPECT_EQ(v.type, Verdict::Exited);
  EXPECT_EQ(v.code, 2);
  Service never = service(svc("never", "x"));
  v = wait_for_verdict(sup, p.id, never, 5s);
  EXPECT_EQ(v.type, Verdict::Exited);
  EXPECT_EQ(v.code, std::nullopt);

  Service silent = service(svc("n", "sleep 30"));
  ASSERT_EQ(p.start(svc("n", "sleep 30")), R"({"outcome":"started"})");
  EXPECT_EQ(wait_for_verdict(sup, p.id, silent, 500ms).type, Verdict::TimedOut);
  EXPECT_EQ(wait_for_verdict(sup, p.id, silent, 10s).type, Verdict::NoPort);  // after 3 s
}

TEST(ServiceStop, EndsTheWholeTreeAndAlwaysTells) {
  Harness h;
  TestProject p(h);
  fs::path d = p.root;
  // A server started through a shell, a helper in its own session, and a nested shell.
  json s = svc("dev",
               "sleep 300 & echo $! > a.pid; setsid sleep 300 & echo $! > b.pid; "
               "sh -c 'sleep 300 & echo $! > c.pid; wait' & echo $$ > sh.pid; wait");
  ASSERT_EQ(p.start(s), R"({"outcome":"started"})");
  auto pids = read_pids(d, {"a.pid", "b.pid", "c.pid", "sh.pid"});
  ASSERT_EQ(pids.size(), 4u);
  for (pid_t x : pids) EXPECT_TRUE(proc::process_alive(x));
  h.shell.clear_events();
  p.stop("dev");
  EXPECT_TRUE(none_alive(pids));  // gone when the stop returns
  EXPECT_EQ(h.shell.events_named("service://changed").size(), 1u);
  EXPECT_EQ(p.logs_of("dev").front(), "\xE2\x80\x94 arrêté depuis l'atelier");
  EXPECT_FALSE(p.running(s));

  // Both pipes told the page they ended.
  EXPECT_TRUE(eventually([&] { return h.shell.events_named("service://ended").size() == 2; }));
  EXPECT_EQ(h.shell.events_named("service://ended")[0].payload, p.id + ":dev");

  // Stopping what is not running changes nothing, says nothing in the buffer, and still tells.
  h.shell.clear_events();
  p.stop("dev");
  p.stop("never");
  EXPECT_EQ(h.call("service_stop", {{"projectId", "unknown"}, {"serviceId", "x"}})->dump(), "null");
  auto changed = h.shell.events_named("service://changed");
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[0].payload, p.id);
  EXPECT_EQ(p.logs_of("dev").size(), 1u);
}

// The end note follows the process's last output even when the exit is reaped while the pipes
// still hold output: here a child left behind writes after the shell has ended.
TEST(ServiceOutput, EndNoteComesAfterTheLastOutput) {
  Harness h;
  TestProject p(h);
  json s = svc("late", "echo first; (sleep 0.4; echo late) & exit 0");
  ASSERT_EQ(p.start(s), R"({"outcome":"started"})");
  ASSERT_TRUE(p.ended(s));  // reaped at once, before "late" is written
  ASSERT_TRUE(eventually([&] { return p.logs_of("late").size() == 3; }));
  EXPECT_EQ(p.logs_of("late"), (std::vector<std::string>{"first", "late", "\xE2\x80\x94 terminé (code 0)"}));

  // Many lines still in the pipe at the reap.
  json many = svc("many", "seq 1 20000");
  ASSERT_EQ(p.start(many), R"({"outcome":"started"})");
  ASSERT_TRUE(p.ended(many));
  ASSERT_TRUE(eventually([&] {
    auto l = p.logs_of("many");
    return !l.empty() && l.back().rfind("\xE2\x80\x94", 0) == 0;
  }));
  auto lines = p.logs_of("many");
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines[398], "20000");
}

TEST(ServiceOutput, EndNoteOfAPipeHeldOpenForGoodStillShows) {
  Supervisor sup;
  auto buffer = std::make_shared<OutputBuffer>();
  buffer->open_readers = 2;
  sup.buffers["p:s"] = buffer;
  append_end_line(sup, "p:s", "terminé (code 0)");
  EXPECT_EQ(service_logs(sup, "p", "s"), std::vector<std::string>{});
  reader_done(*buffer);
  buffer->end_note_at -= OutputBuffer::kEndNoteWaitMs;  // a grandchild kept the other pipe
  EXPECT_EQ(service_logs(sup, "p", "s"), std::vector<std::string>{"\xE2\x80\x94 terminé (code 0)"});
  reader_done(*buffer);
  EXPECT_EQ(service_logs(sup, "p", "s").size(), 1u);
}

// Whatever a service's command leaves behind is still the service: it runs while any of it
// lives, and its stop ends all of it, however it detached. The shell itself ends at once.
TEST(ServiceStop, ChildrenLeftBehindKeepTheServiceRunningUntilStopped) {
  const bool without = also_without_cgroup();
  Harness h;
  TestProject p(h);
  if (without) {
    // No cgroup: the guardian is the services' subreaper and the program says so once in its log.
    ASSERT_EQ(p.start(svc("first", "exit 0")), R"({"outcome":"started"})");
    auto st = job_state();
    EXPECT_FALSE(st.cgroup);
    EXPECT_TRUE(st.subreaper);
    auto log = h.log_text();
    auto at = log.find("services tenus en sous-moissonneur");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("services tenus", at + 1), std::string::npos) << log;
  } else if (job_cgroup_dir_fd() < 0) {
    GTEST_SKIP() << "no cgroup v2 here; the run without one has passed";
  }
  struct Shape {
    const char* id;
    const char* command;
  };
  for (auto [id, command] : {Shape{"background", "sleep 300 & echo $! > background.pid; exit 3"},
                             Shape{"session", "setsid sleep 300 & echo $! > session.pid; exit 3"},
                             Shape{"double", "(setsid sh -c 'echo $$ > double.pid; exec sleep 300' &); exit 3"}}) {
    SCOPED_TRACE(id);
    json s = svc(id, command);
    ASSERT_EQ(p.start(s), R"({"outcome":"started"})");
    auto pids = read_pids(p.root, {std::string(id) + ".pid"});
    ASSERT_EQ(pids.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the shell is long gone
    ASSERT_TRUE(proc::process_alive(pids[0]));
    auto st = p.status(json::array({s}))[0];
    EXPECT_TRUE(st["running"].get<bool>());
    EXPECT_TRUE(st["lastExit"].is_null());
    h.shell.clear_events();
    p.stop(id);
    EXPECT_TRUE(none_alive(pids));
    EXPECT_FALSE(p.running(s));
    // Reaped as well: an adopted daemon leaves no zombie behind.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pids[0])); }));
  }
  // Once the last of them ends by itself, the service has ended with its shell's code.
  // The one left behind ends when told to (a file), not after a time a busy machine can outrun.
  json s = svc("brief", "(setsid sh -c 'while [ ! -e brief.go ]; do sleep 0.05; done' &); exit 3");
  ASSERT_EQ(p.start(s), R"({"outcome":"started"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(p.running(s));
  write_file(p.root / "brief.go", "");
  ASSERT_TRUE(p.ended(s));
  EXPECT_EQ(p.status(json::array({s}))[0]["lastExit"], 3);
}

// A build's or a check's verdict is its shell's: what it leaves running is ended with its group
// (whether a cgroup or the program's mark holds it), the output says so, and its locks free.
TEST(ServiceVerdicts, BuildsAndChecksEndWithTheirShellWhateverTheyLeaveBehind) {
  also_without_cgroup();
  Harness h;
  TestProject p(h);
  struct Shape {
    const char* id;
    const char* kind;
    const char* command;
  };
  for (auto [id, kind, command] :
       {Shape{"daemon", "build",
              "(setsid sh -c 'echo $$ > daemon.pid; exec sleep 999' >/dev/null 2>&1 &); echo ok; exit 0"},
        Shape{"background", "check", "sleep 999 & echo $! > background.pid; exit 0"}}) {
    SCOPED_TRACE(id);
    json s = svc(id, command, {{"kind", kind}, {"locks", {"out"}}});
    ASSERT_EQ(p.start(s), R"({"outcome":"started"})");
    auto pids = read_pids(p.root, {std::string(id) + ".pid"});
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_TRUE(p.ended(s));
    EXPECT_TRUE(none_alive(pids));
    auto st = p.status(json::array({s}))[0];
    EXPECT_EQ(st["lastExit"], 0);
    auto lines = p.logs_of(id);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "\xE2\x80\x94 1 processus laissé en marche, arrêté");
    EXPECT_EQ(lines.back(), "\xE2\x80\x94 terminé (code 0)");
    // The lock is free for the next one.
    json next = svc(std::string(id) + "-next", "exit 0", {{"kind", "build"}, {"locks", {"out"}}});
    EXPECT_EQ(p.start(next), R"({"outcome":"started"})");
    ASSERT_TRUE(p.ended(next));
    EXPECT_EQ(p.logs_of(std::string(id) + "-next"), std::vector<std::string>{"\xE2\x80\x94 terminé (code 0)"});
  }
}
