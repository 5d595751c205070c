/*
 * Drives the preference and project-setting commands through a Harness, comparing both the answer
 * and what is left on disk. h.text gives a reply as JSON text, or the error behind "ERR: ", so one
 * string comparison covers success and failure. Preferences live in prefs.json in the
 * configuration folder, settings in .pellow-marsk/settings.json inside the project's folder, so
 * the settings tests register a project first. Steps within a test build on what earlier ones
 * stored, so their order matters.
 */
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"
#include "projects/prefs.hpp"

using namespace pm;
using namespace pm::test;

TEST(Prefs, WriteTrimsAndAnswersTheWholeSortedMap) {
  Harness h;
  EXPECT_EQ(h.text("prefs_read"), "{}");
  EXPECT_EQ(h.text("prefs_write", {{"key", " theme "}, {"value", "  light "}}), R"({"theme":"light"})");
  EXPECT_EQ(h.text("prefs_write", {{"key", "personName"}, {"value", "Ada Lovelace"}}),
            R"({"personName":"Ada Lovelace","theme":"light"})");
  // The answer is compact while the file is indented by two spaces and has no final newline; both
  // list the same sorted keys.
  EXPECT_EQ(read_file(h.config_dir() / "prefs.json"),
            "{\n  \"personName\": \"Ada Lovelace\",\n  \"theme\": \"light\"\n}");
  EXPECT_EQ(read_pref(*h.app, "theme"), "light");
  EXPECT_EQ(read_pref(*h.app, "absent"), "");

  // A key that trims to nothing must be refused before the file is touched, so the bytes are
  // compared as well as the error text.
  auto before = read_file(h.config_dir() / "prefs.json");
  EXPECT_EQ(h.text("prefs_write", {{"key", "  "}, {"value", "x"}}), "ERR: empty key");
  EXPECT_EQ(read_file(h.config_dir() / "prefs.json"), before);

  // Blank removes the key; removing what is absent still answers the map.
  EXPECT_EQ(h.text("prefs_write", {{"key", "theme"}, {"value", " \t"}}), R"({"personName":"Ada Lovelace"})");
  EXPECT_EQ(h.text("prefs_write", {{"key", "theme"}, {"value", ""}}), R"({"personName":"Ada Lovelace"})");
  EXPECT_EQ(h.text("prefs_write", {{"key", "personName"}, {"value", ""}}), "{}");
  // Removing the last key leaves a file holding an empty object; the file is not deleted.
  EXPECT_EQ(read_file(h.config_dir() / "prefs.json"), "{}");
}

TEST(Prefs, UnreadableFileReadsEmptyAndIsKeptAsideBeforeBeingReplaced) {
  // A value that is not a string, a duplicate key, text after the closing brace, and bytes that
  // are not UTF-8. Nothing is salvaged: the well-formed "a":"1" in the third row is dropped too.
  for (std::string bad : {std::string(R"({"theme": 3})"), std::string(R"({"a":"1","a":"2"})"),
                          std::string("{\"a\":\"1\"} x"), std::string("\xff\xfe")}) {
    Harness h([&](const fs::path& config) { write_file(config / "prefs.json", bad); });
    EXPECT_EQ(h.text("prefs_read"), "{}") << bad;
    EXPECT_EQ(h.text("prefs_write", {{"key", "theme"}, {"value", "dark"}}), R"({"theme":"dark"})");
    EXPECT_EQ(read_file(h.config_dir() / "prefs.json.bak"), bad);
    EXPECT_EQ(read_file(h.config_dir() / "prefs.json"), "{\n  \"theme\": \"dark\"\n}");
  }
}

TEST(Settings, ToolsEventOnlyWhenTheTrimmedTasksValueChanges) {
  Harness h;
  TempDir projects;
  auto id = h.add_project(projects.path / "site");
  auto write = [&](const std::string& key, const std::string& value) {
    return h.text("settings_write", {{"projectId", id}, {"key", key}, {"value", value}});
  };
  // Counts what the harness's shell has recorded so far, so the numbers expected below are running
  // totals, not counts per write.
  auto tools_events = [&] { return h.shell.events_named("settings://tools").size(); };

  EXPECT_EQ(write("tasks", ""), "null");  // absent to empty
  EXPECT_EQ(tools_events(), 0u);
  // A write that changes nothing and emits nothing still creates the settings file.
  EXPECT_TRUE(fs::exists(projects.path / "site" / ".pellow-marsk" / "settings.json"));
  EXPECT_EQ(write("tasks", "on"), "null");
  EXPECT_EQ(tools_events(), 1u);
  EXPECT_EQ(write("tasks", "  on  "), "null");
  EXPECT_EQ(tools_events(), 1u);
  EXPECT_EQ(write(" tasks", "fork"), "null");  // a different key, kept as given
  EXPECT_EQ(tools_events(), 1u);
  EXPECT_EQ(write("tasks", "fork"), "null");
  EXPECT_EQ(write("tasks", ""), "null");
  // Two changes since the count was 1, "on" to "fork" and "fork" to empty, make 3. It is an ASSERT
  // because the next lines index the first event.
  ASSERT_EQ(tools_events(), 3u);
  EXPECT_EQ(h.shell.events_named("settings://tools")[0].payload.dump(), "\"" + id + "\"");
  EXPECT_FALSE(h.shell.events_named("settings://tools")[0].label.has_value());  // to every window

  // Emptying "tasks" removed it. Setting keys are not trimmed, unlike preference keys, so " tasks"
  // is still there.
  EXPECT_EQ(h.text("settings_read", {{"projectId", id}}), R"({" tasks":"fork"})");
  EXPECT_EQ(read_setting(h.store(), id, " tasks"), "fork");
  EXPECT_EQ(h.text("settings_read", {{"projectId", "nope"}}), "{}");
  EXPECT_EQ(h.text("settings_write", {{"projectId", "nope"}, {"key", "tasks"}, {"value", "on"}}),
            "ERR: unknown project: nope");
}

TEST(Settings, FailedWriteEmitsNothingAndKeepsTheFile) {
  Harness h;
  TempDir projects;
  auto id = h.add_project(projects.path / "site");
  // The data folder is a file: it cannot be created.
  write_file(projects.path / "site" / ".pellow-marsk", "not a folder");
  auto r = h.text("settings_write", {{"projectId", id}, {"key", "tasks"}, {"value", "on"}});
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // system's own reason open.
  EXPECT_EQ(r.rfind("ERR: cannot create: ", 0), 0u) << r;
  EXPECT_TRUE(h.shell.events_named("settings://tools").empty());
}

TEST(PrefsAndSettings, ConcurrentWritesOfDifferentKeysAreAllKept) {
  Harness h;
  TempDir projects;
  auto id = h.add_project(projects.path / "site");
  std::vector<std::thread> threads;
  // Each thread adds its own key to both stores. If reading, changing and saving were not one
  // guarded step, a thread would save a map lacking another's key and fewer than 12 would remain.
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&, i] {
      // i is captured by value because the loop goes on changing it while the threads run.
      auto k = "k" + std::to_string(i);
      EXPECT_TRUE(h.call("prefs_write", {{"key", k}, {"value", "v"}}).ok());
      EXPECT_TRUE(h.call("settings_write", {{"projectId", id}, {"key", k}, {"value", "v"}}).ok());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(prefs_read(*h.app).size(), 12u);
  EXPECT_EQ(settings_read(h.store(), id).size(), 12u);
}

TEST(Settings, TasksSettingIsTrimmedButNotFolded) {
  Harness h;
  TempDir projects;
  auto id = h.add_project(projects.path / "site");
  auto settings = projects.path / "site" / ".pellow-marsk" / "settings.json";
  fs::create_directories(settings.parent_path());
  struct Case {
    const char* file;
    const char* want;
  };
  // Only the blanks around the value go; "On" keeps its capital. A missing key, a number and a
  // file that is not JSON all give an empty string, not an error.
  for (auto c : {Case{R"({"tasks": " fork "})", "fork"}, Case{R"({"tasks": "On"})", "On"},
                 Case{R"({"other": "on"})", ""}, Case{R"({"tasks": 3})", ""}, Case{"not json", ""}}) {
    write_file(settings, c.file);
    EXPECT_EQ(project_tasks_setting(*h.app, id), c.want) << c.file;
  }
  EXPECT_EQ(project_tasks_setting(*h.app, "unknown"), "");
}

TEST(Clock, StampIsLocalTimeInItsFixedForm) {
  auto stamp = now_stamp();
  // Four year digits, five two-digit groups and five separators make 19 characters.
  ASSERT_EQ(stamp.size(), 19u) << stamp;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    // '0' here means that a digit is expected; the other positions must hold their exact
    // separator.
    char want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0')
      EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    else
      EXPECT_EQ(stamp[i], want) << stamp;
  }
}
