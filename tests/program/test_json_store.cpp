/*
 * Drives the stores through harness commands while their files cannot be parsed, copied or
 * created, and checks what is left on disk. The usual path is to plant bytes, call a read or write
 * command, then compare the original, its .bak copies and the error or log text. file_stores gives
 * the first two tests one rewriting change per store, and later tests use tables of command names
 * and arguments instead. Each test builds its own Harness, and where a project is needed it is
 * added before its files are damaged.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "platform/json_store.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// A store written through its commands: where its file is, and one change that rewrites it.
struct StoreCase {
  const char* name;
  fs::path file;
  std::function<Result<ojson>(int)> change;  // the argument makes each change distinct
};

// The lambdas hold h by reference, so the Harness must outlive the returned vector. value is a
// local and is copied in, since a reference to it would dangle after the return.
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

// Appends to the whole path and so keeps the extension: prefs.json with .bak.2 gives
// prefs.json.bak.2, where replace_extension would lose the .json.
fs::path copy_of(const fs::path& file, const std::string& suffix) { return file.string() + suffix; }

}  // namespace

// Copies are numbered by distinct content: the first unreadable bytes go to .bak, different ones
// to .bak.2, and bytes that are already kept add no file.
TEST(StoreCycle, EachUnreadableVersionKeepsACopyOfItsOwn) {
  Harness h;
  fs::path root = h.env.dir.path / "shop";
  auto id = h.add_project(root);
  for (const auto& s : file_stores(h, id, root)) {
    // The object here and the array below are both left unclosed, so neither parses, and their
    // different words tell the two copies apart.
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
  // Both searches name the .bak.2 path, so a log that recorded only the first copy would fail. The
  // bookmarks store logs under its own target and in French, hence two separate texts.
  auto log = h.log_text();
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
  // Keyed by the name of each StoreCase. at() throws for a missing key, so a store added to
  // file_stores needs a refusal here as well.
  const std::map<std::string, std::string> refusals = {
      {"prefs", "cannot write: cannot keep a copy of the unreadable prefs.json: "},
      {"settings", "cannot write: cannot keep a copy of the unreadable settings.json: "},
      {"bookmarks", "cannot write: bookmarks.json is unreadable and could not be copied aside ("},
  };
  for (const auto& s : file_stores(h, id, root)) {
    // A folder in the file's place can be neither read nor copied.
    write_file(s.file / "keep", "x");
    auto r = s.change(1);
    // With no copy possible the change has to fail: going on would replace the only version of the
    // data.
    ASSERT_FALSE(r.ok()) << s.name;
    // rfind with position 0 can match only at the very start, so this tests a prefix. What follows
    // it in the message is left uncompared.
    EXPECT_EQ(r.error().rfind(refusals.at(s.name), 0), 0u) << r.error();
    EXPECT_EQ(read_file(s.file / "keep"), "x");
    EXPECT_FALSE(fs::exists(copy_of(s.file, ".bak"))) << s.name;
  }
}

// A plain file stands where the data folder should be, so creating the folder fails for all three
// commands. The wording differs by store: only services_write is expected to add the os error
// number.
TEST(StoreCycle, ADataFolderThatCannotBeMadeIsSaidInEachStoresWords) {
  Harness h;
  fs::path root = h.env.dir.path / "shop";
  auto id = h.add_project(root);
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
  // The file in the way must survive the three failed writes, not be removed to make room for the
  // folder.
  EXPECT_EQ(read_file(root / ".pellow-marsk"), "not a folder");
}

TEST(StoreCycle, KeptCopiesAreListedForThePageAndOnlyTheyCanBeRevealed) {
  // The callback plants the broken registry in time for start-up to read it. prefs.json is damaged
  // only afterwards, so the two entries come from different moments.
  Harness h([](const fs::path& config) { write_file(config / "projects.json", "{\"broken\""); });
  fs::path registry = h.config_dir() / "projects.json";
  fs::path prefs = h.config_dir() / "prefs.json";
  write_file(prefs, "[1,");
  ASSERT_TRUE(h.call("prefs_write", {{"key", "k"}, {"value", "v"}}).ok());
  auto listed = h.call("set_aside_files");
  ASSERT_TRUE(listed.ok());
  // Gives the first entry for the file, or null if there is none. On a null, nlohmann's operator[]
  // makes an object with a null member, so the path comparisons below fail as ordinary
  // expectations and do not throw.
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
  // An assertion and not an expectation, because back() on an empty list is undefined.
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back().payload["copy"], copy_of(prefs, ".bak").string());

  auto copy = copy_of(prefs, ".bak").string();
  EXPECT_EQ(h.text("reveal_set_aside_file", {{"copy", copy}}), "null");
  EXPECT_EQ(h.opener.revealed, std::vector<fs::path>{copy});
  // prefs.json is listed too, but as the original and not as a copy, so its path is refused. The
  // count below confirms that the refused call did not reach the opener.
  EXPECT_EQ(h.text("reveal_set_aside_file", {{"copy", prefs.string()}}), "ERR: not a kept copy: " + prefs.string());
  EXPECT_EQ(h.opener.revealed.size(), 1u);
}

TEST(StoreCycle, AnUnreadablePrefsFileIsKeptWhenFirstReadNotAtItsFirstWrite) {
  const std::string bytes = "{\"personName\":\"Ada\"";
  Harness h([&](const fs::path& config) {
    write_file(config / "prefs.json", bytes);
    // Takes the first copy name with other bytes. The new copy must therefore go to .bak.2, and
    // this older one must stay as it is.
    write_file(config / "prefs.json.bak", "an earlier copy");
  });
  fs::path prefs = h.config_dir() / "prefs.json";
  fs::path copy = copy_of(prefs, ".bak.2");
  // The page's first question finds nothing, and the copy is listed before anything writes.
  EXPECT_EQ(h.text("prefs_read"), "{}");
  auto listed = h.call("set_aside_files");
  ASSERT_TRUE(listed.ok());
  // Counts the matches and does not stop at the first, so a second entry for prefs.json would be
  // noticed.
  int entries = 0;
  for (const auto& e : *listed)
    if (e["file"] == prefs.string()) {
      ++entries;
      EXPECT_EQ(e["copy"], copy.string());
    }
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
  // The search resumes one character after the first hit, so finding nothing means that the record
  // was logged once.
  EXPECT_EQ(log.find(record, first + 1), std::string::npos) << log;
}

// Every store of a project that the program reads: an unreadable file is set aside as it is
// read (the page is told of the copy), and what the page writes next never goes over it unkept.
TEST(StoreCycle, AProjectFolderThatIsGoneRefusesEveryWriteAndIsNotMadeAgain) {
  Harness h;
  fs::path root = h.env.dir.path / "shop";
  auto id = h.add_project(root);
  // A write that succeeds while the folder is there shows that the later refusals come from its
  // absence and not from the command's arguments.
  ASSERT_TRUE(h.call("settings_write", {{"projectId", id}, {"key", "k"}, {"value", "v"}}).ok());
  struct Case {
    const char* command;
    json args;
  } cases[] = {
      {"task_create", {{"projectId", id}, {"id", "20260101120000"}, {"title", "T"}, {"stamp", "S"}}},
      {"write_notes", {{"id", id}, {"content", "new"}}},
      {"settings_write", {{"projectId", id}, {"key", "k"}, {"value", "w"}}},
      {"bookmark_add", {{"projectId", id}, {"url", "http://a"}, {"title", ""}}},
      {"services_write", {{"projectId", id}, {"services", json::array()}}},
      {"deploys_write", {{"projectId", id}, {"targets", json::array()}}},
      {"conversation_create", {{"projectId", id}, {"id", "x"}, {"title", "X"}}},
      {"capture_create", {{"projectId", id}, {"capture", {{"text", "t"}}}, {"stamp", "S"}}},
      {"attachment_write", {{"projectId", id}, {"name", "a.txt"}, {"bytes", {104u, 105u}}}},
      {"env_write", {{"projectId", id}, {"dir", ""}, {"name", ".env"}, {"content", "KEY=1\n"}}},
      {"transcript_write", {{"projectId", id}, {"conversation", "c"}, {"entries", json::array()}}},
  };
  // Moved away, deleted, or a file left in its place: each is gone.
  fs::path moved = h.env.dir.path / "moved";
  // The order matters: the first round parks the real folder at moved, which the end of the test
  // needs, and the later rounds start with root already absent.
  for (std::string how : {"moved", "deleted", "a file"}) {
    if (how == "moved") fs::rename(root, moved);
    if (how == "deleted") {
      // root was moved away in the round before, so an empty folder is made first to have
      // something to delete.
      fs::create_directory(root);
      fs::remove_all(root);
    }
    if (how == "a file") write_file(root, "");
    for (const auto& c : cases) {
      auto r = h.call(c.command, c.args);
      // A success is turned into an empty string, so it shows up as a mismatch with the expected
      // message and error() is not called on a good result.
      EXPECT_EQ(r.ok() ? "" : r.error(), "the project's folder is gone: " + root.string()) << how << ", " << c.command;
      // After each command the path must be as the round left it: absent in the first two rounds,
      // present in the last, where the empty file stands there.
      EXPECT_EQ(fs::exists(root), how == "a file") << how << ", " << c.command;
    }
  }
  // The folder back in its place: the writes go through again.
  fs::remove(root);
  // Renaming a folder onto a regular file fails on POSIX, so the file left by the last round has
  // to be removed first.
  fs::rename(moved, root);
  EXPECT_TRUE(h.call("settings_write", {{"projectId", id}, {"key", "k"}, {"value", "x"}}).ok());
}

TEST(StoreCycle, EveryProjectStoreSetsAnUnreadableFileAsideAndNeverOverwritesIt) {
  Harness h;
  fs::path root = h.env.dir.path / "shop";
  auto id = h.add_project(root);
  fs::path data = root / ".pellow-marsk";
  const std::string torn = "[{\"kind\":\"user\",\"text\":\"a long his";  // cut mid-write
  // The brackets balance, so the syntax is valid JSON. The test expects the 5000 levels of nesting
  // alone to make the file count as unreadable.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The bytes 0xff and 0xfe cannot occur in UTF-8, which makes plain text unreadable without any
  // JSON being involved.
  const std::string not_utf8 = "KEY=\xff\xfe value\n";
  json entries = json::array({{{"kind", "user"}, {"text", "hi"}}});
  // copy is spelled out in each row because it is not always the file's path plus .bak: the env
  // row expects logs/env.env.bak in the data folder.
  struct Case {
    const char* name;
    fs::path file;
    std::string bytes;
    fs::path copy;
    const char* read;
    json read_args;
    const char* write;
    json write_args;
  } cases[] = {
      {"transcript",
       data / "logs" / "transcript-c.json",
       torn,
       data / "logs" / "transcript-c.json.bak",
       "transcript_read",
       {{"projectId", id}, {"conversation", "c"}},
       "transcript_write",
       {{"projectId", id}, {"conversation", "c"}, {"entries", entries}}},
      {"deep transcript",
       data / "logs" / "transcript-d.json",
       deep,
       data / "logs" / "transcript-d.json.bak",
       "transcript_read",
       {{"projectId", id}, {"conversation", "d"}},
       "transcript_write",
       {{"projectId", id}, {"conversation", "d"}, {"entries", entries}}},
      {"services",
       data / "services.json",
       torn,
       data / "services.json.bak",
       "services_read",
       {{"projectId", id}},
       "services_write",
       {{"projectId", id}, {"services", json::array()}}},
      {"settings",
       data / "settings.json",
       torn,
       data / "settings.json.bak",
       "settings_read",
       {{"projectId", id}},
       "settings_write",
       {{"projectId", id}, {"key", "k"}, {"value", "v"}}},
      {"notes",
       data / "notes.md",
       "# Notes \xff\n",
       data / "notes.md.bak",
       "read_notes",
       {{"id", id}},
       "write_notes",
       {{"id", id}, {"content", "new"}}},
      {"bookmarks",
       data / "bookmarks.json",
       torn,
       data / "bookmarks.json.bak",
       "bookmarks_list",
       {{"projectId", id}},
       "bookmark_add",
       {{"projectId", id}, {"url", "http://a"}, {"title", ""}}},
      {"deploys",
       data / "deploys.json",
       torn,
       data / "deploys.json.bak",
       "deploys_read",
       {{"projectId", id}},
       "deploys_write",
       {{"projectId", id}, {"targets", json::array()}}},
      {"conversations",
       data / "conversations.json",
       torn,
       data / "conversations.json.bak",
       "conversations_list",
       {{"projectId", id}},
       "conversation_create",
       {{"projectId", id}, {"id", "x"}, {"title", "X"}}},
      // A copy of an environment file holds secrets: it goes to the ignored logs, not beside it.
      {"env",
       root / ".env",
       not_utf8,
       data / "logs" / "env.env.bak",
       "env_read",
       {{"projectId", id}, {"dir", ""}, {"name", ".env"}},
       "env_write",
       {{"projectId", id}, {"dir", ""}, {"name", ".env"}, {"content", "KEY=1\n"}}},
  };
  for (const auto& c : cases) {
    write_file(c.file, c.bytes);
    (void)h.call(c.read, c.read_args);
    // Checked between the read and the write, so a store that made its copy only when writing
    // would fail here.
    EXPECT_EQ(read_file(c.copy), c.bytes) << c.name << ": set aside as it is read";
    bool listed = false;
    // Both paths must match within one entry; the right file listed with another copy does not
    // count.
    for (const auto& s : set_aside_copies()) listed = listed || (s.file == c.file && s.copy == c.copy);
    EXPECT_TRUE(listed) << c.name << ": the page is told";
    auto w = h.call(c.write, c.write_args);
    EXPECT_TRUE(w.ok()) << c.name << ": " << (w.ok() ? "" : w.error());
    // Shows only that the write replaced the unreadable bytes, since the new content differs from
    // store to store.
    EXPECT_NE(read_file(c.file), c.bytes) << c.name;
    EXPECT_EQ(read_file(c.copy), c.bytes) << c.name << ": the copy outlives the write";
    // The write meets the same unreadable file as the read did, so it must recognise the copy
    // already made and not add a numbered one.
    EXPECT_FALSE(fs::exists(c.copy.string() + ".2")) << c.name << ": one copy of the same bytes";
  }
}

// The board names an unreadable task file (`tasks_problems`); nothing changes it.
TEST(StoreCycle, AnUnreadableTaskFileIsNamedAndNeverRewritten) {
  Harness h;
  fs::path root = h.env.dir.path / "shop";
  auto id = h.add_project(root);
  fs::path file = root / ".pellow-marsk" / "tasks" / "7.md";
  // The opening dashes are not followed by a closing line, and the last byte is not valid UTF-8.
  const std::string bytes = "---\nnot a task \xff";
  write_file(file, bytes);
  auto problems = h.call("tasks_problems", {{"projectId", id}});
  ASSERT_TRUE(problems.ok());
  // Looks for the file name anywhere in the compact JSON, so the shape of a problem entry is not
  // fixed by this test.
  EXPECT_NE(to_compact(*problems).find("7.md"), std::string::npos) << to_compact(*problems);
  // The id 7 corresponds to tasks/7.md, so the call aims at the unreadable file itself. Its
  // failure and the unchanged bytes are checked together, because an error alone would not rule
  // out a partial rewrite.
  auto r = h.call("task_set_result",
                  {{"projectId", id}, {"id", "7"}, {"result", "r"}, {"checks", json::array()}, {"stamp", "S"}});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(read_file(file), bytes);
}
