/*
 * Drives the prefs, settings, bookmarks, services and registry files through their commands while
 * the file on disk is damaged or its folder cannot be made. A rewrite must first put the
 * unreadable bytes aside under a .bak name, and must be refused when that copy cannot be made. The
 * later tests follow the same copies into the list the page reads, the event sent to windows, the
 * reveal command and the log.
 */
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// A store written through its commands: where its file is, and one change that rewrites it.
struct StoreCase {
  const char* name;
  fs::path file;
  std::function<Result<ojson>(int)> change;  // the argument makes each change distinct
};

// The change functions hold the harness by reference, so they must not outlive it. The id and the
// value maker are captured by value and stay valid after this function returns.
std::vector<StoreCase> file_stores(Harness& h, const std::string& id, const fs::path& root) {
  auto value = [](int n) { return "v" + std::to_string(n); };
  return {
      {"prefs", h.config_dir() / "prefs.json",
       [&h, value](int n) {
         return h.call("prefs_write", {{"key", "k"}, {"value", value(n)}});
       }},
      {"settings", root / ".pellow-marsk" / "settings.json",
       [&h, id, value](int n) {
         return h.call("settings_write", {{"projectId", id}, {"key", "k"}, {"value", value(n)}});
       }},
      {"bookmarks", root / ".pellow-marsk" / "bookmarks.json",
       [&h, id, value](int n) {
         return h.call("bookmark_add", {{"projectId", id}, {"url", "http://" + value(n)}, {"title", ""}});
       }},
  };
}

fs::path copy_of(const fs::path& file, const std::string& suffix) { return file.string() + suffix; }

}  // namespace

TEST(StoreCycle, EachUnreadableVersionKeepsACopyOfItsOwn) {
  Harness h;
  fs::path root = h.env.dir.path / "shop";
  auto id = h.add_project(root);
  for (const auto& s : file_stores(h, id, root)) {
    // An object cut short is not valid JSON, so the store cannot read it. The second damaged text
    // differs from this one, which is why it needs a copy under another name: .bak holds the first
    // and .bak.2 the second.
    write_file(s.file, "{\"first\"");
    ASSERT_TRUE(s.change(1).ok()) << s.name;
    write_file(s.file, "[\"second\"");
    ASSERT_TRUE(s.change(2).ok()) << s.name;
    EXPECT_EQ(read_file(copy_of(s.file, ".bak")), "{\"first\"") << s.name;
    EXPECT_EQ(read_file(copy_of(s.file, ".bak.2")), "[\"second\"") << s.name;
    // The first bytes again: their copy is there already, no third one is made.
    write_file(s.file, "{\"first\"");
    ASSERT_TRUE(s.change(3).ok()) << s.name;
    EXPECT_FALSE(fs::exists(copy_of(s.file, ".bak.3"))) << s.name;
    EXPECT_EQ(read_file(copy_of(s.file, ".bak")), "{\"first\"") << s.name;
  }
  auto log = h.log_text();
  // The loop over the stores has to finish first, as the log is read once for all of them. Each
  // store words its record in its own way, so the texts are matched separately.
  EXPECT_NE(log.find("[app_lib][WARN] prefs.json was unreadable: copied to " +
                     copy_of(h.config_dir() / "prefs.json", ".bak.2").string() + " before rewriting it"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[app_lib::bookmarks][WARN] bookmarks.json illisible : copie gardée dans " +
                     copy_of(root / ".pellow-marsk" / "bookmarks.json", ".bak.2").string()),
            std::string::npos)
      << log;
}

TEST(StoreCycle, AnUnreadableFileThatCannotBeCopiedIsNotReplaced) {
  Harness h;
  fs::path root = h.env.dir.path / "shop";
  auto id = h.add_project(root);
  // Keyed by StoreCase::name, and read with at(), which throws for a store that has no entry here.
  // A store added to file_stores therefore needs a line in this map too.
  const std::map<std::string, std::string> refusals = {
      {"prefs", "cannot write: cannot keep a copy of the unreadable prefs.json: "},
      {"settings", "cannot write: cannot keep a copy of the unreadable settings.json: "},
      {"bookmarks", "cannot write: bookmarks.json is unreadable and could not be copied aside ("},
  };
  for (const auto& s : file_stores(h, id, root)) {
    // A folder in the file's place can be neither read nor copied.
    write_file(s.file / "keep", "x");
    auto r = s.change(1);
    ASSERT_FALSE(r.ok()) << s.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows the prefix is left unchecked.
    EXPECT_EQ(r.error().rfind(refusals.at(s.name), 0), 0u) << r.error();
    EXPECT_EQ(read_file(s.file / "keep"), "x");
    EXPECT_FALSE(fs::exists(copy_of(s.file, ".bak"))) << s.name;
  }
}

TEST(StoreCycle, ADataFolderThatCannotBeMadeIsSaidInEachStoresWords) {
  Harness h;
  fs::path root = h.env.dir.path / "shop";
  auto id = h.add_project(root);
  // A plain file sits where the data folder belongs, so creating the folder fails with "Not a
  // directory", which is error 20 on Linux. Only services_write adds that number to its message.
  write_file(root / ".pellow-marsk", "not a folder");
  struct Case {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"settings_write", {{"projectId", id}, {"key", "k"}, {"value", "v"}}, "cannot create: Not a directory"},
      {"bookmark_add", {{"projectId", id}, {"url", "http://a"}, {"title", ""}}, "cannot create: Not a directory"},
      {"services_write",
       {{"projectId", id}, {"services", json::array()}},
       "cannot create: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call(c.command, c.args).error(), c.error) << c.command;
  EXPECT_EQ(read_file(root / ".pellow-marsk"), "not a folder");
}

TEST(StoreCycle, KeptCopiesAreListedForThePageAndOnlyTheyCanBeRevealed) {
  // The callback damages the registry before the app starts, so its copy is made during start-up.
  // The prefs file is damaged afterwards and copied by the write below, which covers both moments.
  Harness h([](const fs::path& config) { write_file(config / "projects.json", "{\"broken\""); });
  fs::path registry = h.config_dir() / "projects.json";
  fs::path prefs = h.config_dir() / "prefs.json";
  write_file(prefs, "[1,");
  ASSERT_TRUE(h.call("prefs_write", {{"key", "k"}, {"value", "v"}}).ok());
  auto listed = h.call("set_aside_files");
  ASSERT_TRUE(listed.ok());
  // A file that is not listed gives a null value, whose "copy" member is null as well, so the
  // comparisons below fail instead of matching by accident.
  auto entry_of = [&](const fs::path& file) -> ojson {
    for (const auto& e : *listed)
      if (e["file"] == file.string()) return e;
    return nullptr;
  };
  // The registry, set aside at start-up, before any window could ask.
  EXPECT_EQ(entry_of(registry)["copy"], copy_of(registry, ".bak").string());
  EXPECT_EQ(entry_of(prefs)["copy"], copy_of(prefs, ".bak").string());
  EXPECT_FALSE(entry_of(prefs)["problem"].get<std::string>().empty());
  // A copy kept after start-up is also announced to the windows.
  auto announced = h.shell.events_named("stores://set-aside");
  // Must stop the test here when no event came, since back() on an empty list is undefined.
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back().payload["copy"], copy_of(prefs, ".bak").string());

  auto copy = copy_of(prefs, ".bak").string();
  EXPECT_EQ(h.text("reveal_set_aside_file", {{"copy", copy}}), "null");
  EXPECT_EQ(h.opener.revealed, std::vector<fs::path>{copy});
  // The live prefs file exists, yet it is refused because it is not one of the kept copies. The
  // count below shows that the opener was not called a second time.
  EXPECT_EQ(h.text("reveal_set_aside_file", {{"copy", prefs.string()}}), "ERR: not a kept copy: " + prefs.string());
  EXPECT_EQ(h.opener.revealed.size(), 1u);
}

TEST(StoreCycle, AnUnreadablePrefsFileIsKeptWhenFirstReadNotAtItsFirstWrite) {
  const std::string bytes = "{\"personName\":\"Ada\"";
  Harness h([&](const fs::path& config) {
    write_file(config / "prefs.json", bytes);
    // The .bak name is already taken by other bytes, so the new copy has to go to .bak.2 and leave
    // the earlier one as it was.
    write_file(config / "prefs.json.bak", "an earlier copy");
  });
  fs::path prefs = h.config_dir() / "prefs.json";
  fs::path copy = copy_of(prefs, ".bak.2");
  // The page's first question finds nothing, and the copy is listed before anything writes.
  EXPECT_EQ(h.text("prefs_read"), "{}");
  auto listed = h.call("set_aside_files");
  ASSERT_TRUE(listed.ok());
  int entries = 0;
  for (const auto& e : *listed)
    if (e["file"] == prefs.string()) {
      ++entries;
      EXPECT_EQ(e["copy"], copy.string());
    }
  // Exactly one entry: the first read makes the copy, and listing it must not add another.
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(read_file(copy), bytes);
  EXPECT_EQ(read_file(copy_of(prefs, ".bak")), "an earlier copy");

  // Read again and then written: the same copy, no other, and one log record in all.
  EXPECT_EQ(h.text("prefs_read"), "{}");
  ASSERT_TRUE(h.call("prefs_write", {{"key", "personName"}, {"value", "Ada"}}).ok());
  EXPECT_EQ(h.text("prefs_read"), "{\"personName\":\"Ada\"}");
  EXPECT_FALSE(fs::exists(copy_of(prefs, ".bak.3")));
  EXPECT_EQ(read_file(copy), bytes);
  auto log = h.log_text();
  std::string record = "prefs.json was unreadable: copied to " + copy.string();
  auto first = log.find(record);
  EXPECT_NE(first, std::string::npos) << log;
  // The search resumes one character after the first match, so any hit here would be a second
  // record for the same copy.
  EXPECT_EQ(log.find(record, first + 1), std::string::npos) << log;
}
