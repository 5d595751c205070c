/*
 * These tests send named commands with JSON arguments through dispatch and compare the reply with
 * an exact text, so any change to an error's wording shows up here. Calls go either through a
 * Harness or, by way of run, to a small table built inside the test; a failure comes back as text
 * starting with "ERR: ". The table tests work one step earlier, at registration, where a refusal
 * is an exception that refusal turns into text. The last test leaves commands aside and checks how
 * a pool's worker thread gets its name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/vigil.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "harness.hpp"
#include "lib.hpp"
#include "platform/threads.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Calls a command of a private table and waits for its answer.
std::string run(const CommandTable& t, const AppHandle& app, const std::string& name, const json& payload,
                bool bytes = false) {
  // The reply callback shares ownership of the promise, so an answer that comes after the timeout
  // below still finds it alive. A promise on this stack frame would be gone by then.
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  Call c;
  c.command = name;
  c.payload = payload;
  c.bytes_payload = bytes;
  // A promise takes one value only: a second reply to the same call would make set_value throw
  // std::future_error.
  c.reply = [p](Result<ojson> r) { p->set_value(r.ok() ? r->dump() : "ERR: " + r.error()); };
  dispatch(t, app, std::move(c));
  // A command that never answers fails its comparison with "TIMEOUT" instead of hanging the whole
  // run.
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "TIMEOUT";
  return f.get();
}

}  // namespace

TEST(Dispatcher, NamesMatchExactlyAndWhole) {
  Harness h;
  for (const char* name : {"List_projects", "list_projects ", "list", "", "LIST_PROJECTS", " list_projects"}) {
    auto r = h.call(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), std::string("Command ") + name + " not found");
  }
  // The same harness does know the exact name, so the refusals above come from the spelling alone.
  EXPECT_TRUE(h.call("list_projects").ok());
}

TEST(Dispatcher, DecodingErrorsNameTheFirstBadInputInDeclaredOrder) {
  Harness h;
  EXPECT_EQ(h.text("settings_read", json::object()),
            "ERR: invalid args `projectId` for command `settings_read`: command settings_read missing required key "
            "projectId");
  // Both arguments are wrong: only the first in declared order is reported.
  EXPECT_EQ(h.text("settings_write", {{"projectId", 1}, {"key", 2}, {"value", "x"}}),
            "ERR: invalid args `projectId` for command `settings_write`: invalid type: integer `1`, expected a string");
  // With a good projectId the check moves on to key. A null for a required string is a wrong type,
  // not a missing key.
  EXPECT_EQ(h.text("settings_write", {{"projectId", "p"}, {"key", nullptr}, {"value", "x"}}),
            "ERR: invalid args `key` for command `settings_write`: invalid type: null, expected a string");
  // Extra keys are ignored.
  EXPECT_EQ(h.text("prefs_write", {{"key", "theme"}, {"value", "light"}, {"extra", true}}), R"({"theme":"light"})");
  // Variants are case-sensitive: `Archived` is refused although `archived` is accepted.
  EXPECT_EQ(h.text("set_project_status", {{"id", "x"}, {"status", "Archived"}}),
            "ERR: invalid args `status` for command `set_project_status`: unknown variant `Archived`, expected "
            "`active` or `archived`");
}

TEST(Dispatcher, ArgumentTypes) {
  // Empty folders are enough, as the probe bodies read nothing but their Args.
  auto app = std::make_shared<App>(AppFolders{});
  CommandTable t;
  t.sync("probe", [](Args& a) -> Result<ojson> {
    // The expected text depends on ojson keeping insertion order: "to" comes first and "opt" last,
    // which is not alphabetical.
    ojson out = ojson::object();
    out["to"] = TRY(a.usize("to"));
    // A bad max becomes "?" here instead of ending the command, unlike the TRY lines around it. A
    // null max decodes as absent, so value_or gives 0.
    out["max"] = a.opt_u32("max").ok() ? ojson(TRY(a.opt_u32("max")).value_or(0)) : ojson("?");
    out["id"] = TRY(a.i64("requestId"));
    // A whole number is accepted for an f64 and comes back as a float: 2 is printed as 2.0.
    out["level"] = TRY(a.f64("level"));
    auto bytes = TRY(a.bytes("bytes"));
    out["bytes"] = bytes.size();
    out["opt"] = TRY(a.opt_str("after")).value_or("<absent>");
    return out;
  });
  // The values sit on the edges: 0 and 255 are the ends of the u8 range, max is null, and "after"
  // is left out to get "<absent>".
  json base = {{"to", 3}, {"requestId", 7}, {"level", 2}, {"bytes", {0, 255}}, {"max", nullptr}};
  EXPECT_EQ(run(t, app, "probe", base), R"({"to":3,"max":0,"id":7,"level":2.0,"bytes":2,"opt":"<absent>"})");

  struct Case {
    const char* key;
    json value;
    const char* error;
  } cases[] = {
      {"to", -1, "ERR: invalid args `to` for command `probe`: invalid value: integer `-1`, expected usize"},
      {"to", 1.5, "ERR: invalid args `to` for command `probe`: invalid type: floating point `1.5`, expected usize"},
      {"to", 2.0, "ERR: invalid args `to` for command `probe`: invalid type: floating point `2`, expected usize"},
      {"requestId", "7", "ERR: invalid args `requestId` for command `probe`: invalid type: string \"7\", expected i64"},
      {"bytes", json::array({256}),
       "ERR: invalid args `bytes` for command `probe`: invalid value: integer `256`, expected u8"},
      {"level", "1", "ERR: invalid args `level` for command `probe`: invalid type: string \"1\", expected f64"},
  };
  // Each case spoils one key in a fresh copy of the valid base, so the error can only come from
  // that key. Even 2.0 is refused for a usize: the JSON number's type decides, not its value.
  for (const auto& c : cases) {
    json p = base;
    p[c.key] = c.value;
    EXPECT_EQ(run(t, app, "probe", p), c.error) << c.key;
  }
  // u32 bounds: -1 and 2^32 fail, absent or null means absent.
  CommandTable t2;
  t2.sync("thumb", [](Args& a) -> Result<ojson> {
    auto m = TRY(a.opt_u32("max"));
    return m ? ojson(*m) : ojson("absent");
  });
  EXPECT_EQ(run(t2, app, "thumb", {{"max", -1}}),
            "ERR: invalid args `max` for command `thumb`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(run(t2, app, "thumb", {{"max", 4294967296LL}}),
            "ERR: invalid args `max` for command `thumb`: invalid value: integer `4294967296`, expected u32");
  // 4294967295 is 2^32 - 1, the largest u32, and must come back unchanged rather than wrapped to
  // -1.
  EXPECT_EQ(run(t2, app, "thumb", {{"max", 4294967295LL}}), "4294967295");
  EXPECT_EQ(run(t2, app, "thumb", json::object()), R"("absent")");
  EXPECT_EQ(run(t2, app, "thumb", {{"max", nullptr}}), R"("absent")");
  // With a bytes payload there are no keys to look up, so even an optional argument is an error
  // and not "absent".
  EXPECT_EQ(run(t2, app, "thumb", json::object(), /*bytes=*/true),
            "ERR: invalid args `max` for command `thumb`: command thumb expected a value for key max but the IPC call "
            "used a bytes payload");
}

// No set-up has run on this App, so the command's `store` is not there. The text is read straight
// after dispatch without waiting, which relies on the reply coming before dispatch returns.
TEST(Dispatcher, StateNotManaged) {
  auto app = std::make_shared<App>(AppFolders{});
  std::string out;
  Call c;
  c.command = "list_projects";
  c.reply = [&](Result<ojson> r) { out = r.ok() ? r->dump() : r.error(); };
  dispatch(command_table(), app, std::move(c));
  EXPECT_EQ(out,
            "state not managed for field `store` on command `list_projects`. You must call `.manage()` before using "
            "this command");
}

// The std::logic_error a registration throws, or "" when it passes.
std::string refusal(const std::function<void()>& registration) {
  // Only std::logic_error counts as a refusal; an exception of another type passes through and
  // fails the calling test.
  try {
    registration();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "";
}

Result<ojson> nothing(Args&) { return ojson(); }

TEST(CommandTable, ANameRegisteredTwiceIsRefusedAndTheFirstKept) {
  CommandTable t;
  t.sync("probe", nothing);
  EXPECT_EQ(refusal([&] { t.sync("probe", nothing); }), "command `probe` is registered twice");
  EXPECT_EQ(refusal([&] { t.async("probe", nothing); }), "command `probe` is registered twice");
  EXPECT_EQ(t.size(), 1u);
  // The mode is still Sync, so the refused async registration did not overwrite the first entry.
  EXPECT_EQ(t.find("probe")->mode, Mode::Sync);
}

// A caller names no file: the table takes the one the call is written in.
template <class Table>
concept TakesAGivenFile = requires(Table& t, Body body) {
  t.sync("probe", body, {}, "src/vault/commands.cpp");
};
template <class Table>
concept TakesACommand = requires(Table& t, Body body) {
  t.sync("probe", body);
};
// Both halves are needed: if sync could not be called with a Body at all, the negative half would
// hold for the wrong reason.
static_assert(TakesACommand<CommandTable> && !TakesAGivenFile<CommandTable>);

TEST(CommandTable, AFolderIsFilledOnlyFromItsOwnCommandsFile) {
  CommandTable t;
  auto what = refusal([&] { t.fill("vault", [](CommandTable& table) { table.async("scratch", nothing); }); });
  // Only the two ends of the text are compared, which leaves open how the path to this test file
  // begins.
  EXPECT_TRUE(what.starts_with("command `scratch` of vault is registered from ")) << what;
  EXPECT_TRUE(what.ends_with("tests/program/test_commands.cpp, not src/vault/commands.cpp")) << what;
  // The check comes before the insertion: a refused command leaves no entry behind.
  EXPECT_EQ(t.find("scratch"), nullptr);
  // Outside a folder's registration (a test's own table) a command comes from anywhere.
  EXPECT_EQ(refusal([&] { t.sync("scratch", nothing); }), "");
  EXPECT_TRUE(t.find("scratch")->origin.ends_with("tests/program/test_commands.cpp"));
}

TEST(CommandTable, TheWholeTableHasEachNameOnceEachFromItsFolder) {
  // The table is built inside refusal so that a registration refused on the way appears as its own
  // message.
  EXPECT_EQ(refusal([] { make_command_table(); }), "");
  // Each origin is the folder's commands.cpp, relative to the source tree: no build machine's
  // path is in its texts.
  std::set<std::string> origins;
  for (const auto& [name, entry] : command_table().entries()) origins.emplace(entry.origin);
  // Equality works both ways: a folder that registers nothing fails, and so does a new one until
  // it is added to this list.
  EXPECT_EQ(origins,
            (std::set<std::string>{"src/agent/commands.cpp", "src/app/commands.cpp", "src/deploys/commands.cpp",
                                   "src/git/commands.cpp", "src/mcp/commands.cpp", "src/preview/commands.cpp",
                                   "src/processes/commands.cpp", "src/projects/commands.cpp", "src/tasks/commands.cpp",
                                   "src/usage/commands.cpp", "src/vault/commands.cpp", "src/voice/commands.cpp"}));
}

TEST(Dispatcher, AsyncCommandsAnswerFromTheirTaskAndNameInterruptedWork) {
  Harness h;
  CommandTable t;
  std::atomic<bool> ran{false};
  // The job uses n and the test's locals by reference. That holds because blocking hands back the
  // job's own result, so the job has ended before they go away.
  t.async("slow", [&](Args& a) -> Result<ojson> {
    auto n = TRY(a.u64("n"));
    return blocking("thumbnail interrupted: ", [&]() -> Result<ojson> {
      ran = true;
      // The exception becomes an ordinary error made of the prefix given to blocking and the panic
      // text, while n = 21 takes the normal path to 42.
      if (n == 0) throw std::runtime_error("boom");
      return ojson(n * 2);
    });
  });
  // The handler returns at once; the decoding failure arrives from the task.
  EXPECT_EQ(run(t, h.app, "slow", json::object()),
            "ERR: invalid args `n` for command `slow`: command slow missing required key n");
  // TRY left the handler before blocking was reached, so the job never started.
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(run(t, h.app, "slow", {{"n", 21}}), "42");
  EXPECT_EQ(run(t, h.app, "slow", {{"n", 0}}), "ERR: thumbnail interrupted: task panicked with message \"boom\"");
  // The failed job is also in the log, through the panic log.
  EXPECT_NE(h.log_text().find("[app_lib::vigil][ERROR] [vigil] panique : "), std::string::npos);
}

TEST(Dispatcher, ManyConcurrentCallsEachAnswerOnce) {
  Harness h;
  std::vector<std::thread> threads;
  std::atomic<int> answers{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Eight threads make 50 calls each, 400 in all, and all write the same key so that the
      // writes compete.
      for (int k = 0; k < 50; ++k)
        if (h.call("prefs_write", {{"key", "k"}, {"value", std::to_string(k)}}).ok()) ++answers;
    });
  // The threads use the harness and the counter by reference, so they must end before the count is
  // read and the harness destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers.load(), 400);
}

TEST(Runtime, WorkersTakeThePoolNameThroughTheInstalledNamer) {
  // The system's limit is 15 bytes: a longer pool name is cut, not refused and left unset.
  set_thread_namer(&name_this_thread);
  // Pools live as long as the program, as the two shared ones do: this one is kept reachable so
  // that the leak checker does not count it once its idle worker has gone.
  static ThreadPool& pool = *new ThreadPool("pm-a-rather-long-pool");
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  // The name is read inside the job because /proc/thread-self refers to the thread that opens it;
  // from the test's own thread it would give the wrong name.
  ASSERT_TRUE(pool.submit([p] {
                    std::ifstream comm("/proc/thread-self/comm");
                    std::string name;
                    std::getline(comm, name);
                    p->set_value(name);
                  })
                  .ok());
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), "pm-a-rather-lon");
  // The namer is global to the process, so it is cleared for whatever runs after this test.
  set_thread_namer(nullptr);
}
