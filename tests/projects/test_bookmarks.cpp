/*
 * Checks how bookmarks are compared, changed and saved in a project's
 * .pellow-marsk/bookmarks.json. The commands answer the list after the change, so the tests
 * compare whole JSON dumps, which also pins the order of entries and fields. Addresses are matched
 * through same_url, so variants of one address reach the same entry. The last tests cover files
 * that cannot be parsed and adds that run at the same time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"
#include "projects/bookmarks.hpp"

using namespace pm;
using namespace pm::test;

TEST(Bookmarks, SameUrlCutsTheFragmentAndTrailingSlashesOnly) {
  // Case, query, scheme and backslash all count as differences. "#a" and "#b" are equal because
  // both are empty once the fragment is cut.
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"http://localhost:5173/app/#top", "http://localhost:5173/app", true},
      {"http://localhost:5173///", "http://localhost:5173", true},
      {"http://localhost:5173/App", "http://localhost:5173/app", false},
      {"http://localhost:5173/app\\", "http://localhost:5173/app", false},
      {"http://x/a?q=1", "http://x/a?q=2", false},
      {"https://x/a", "http://x/a", false},
      {"#a", "#b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_url(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(Bookmarks, AddRenameRemove) {
  Harness h;
  fs::path root = h.env.dir.path / "shop";
  auto id = h.add_project(root);
  auto call = [&](const std::string& cmd, const std::string& url, std::optional<std::string> title = {}) {
    json args{{"projectId", id}, {"url", url}};
    // Without a title the argument is left out altogether, as bookmark_remove expects, instead of
    // being sent empty.
    if (title) args["title"] = *title;
    auto r = h.call(cmd, args);
    // An ASSERT would not compile here, since it returns nothing from a lambda that must return a
    // string; hence the fallback below.
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->dump() : "";
  };
  EXPECT_EQ(call("bookmark_add", "http://localhost:5173/", ""), R"([{"url":"http://localhost:5173/","title":""}])");
  // The data folder was created by the save.
  EXPECT_EQ(read_file(root / ".pellow-marsk" / "bookmarks.json"),
            "[\n  {\n    \"url\": \"http://localhost:5173/\",\n    \"title\": \"\"\n  }\n]");
  // The address matches the entry despite the missing slash: the title is updated and the address
  // stays as first stored.
  EXPECT_EQ(call("bookmark_add", "http://localhost:5173", "Accueil"),
            R"([{"url":"http://localhost:5173/","title":"Accueil"}])");
  // A blank title on a repeated add keeps the former one.
  EXPECT_EQ(call("bookmark_add", "http://localhost:5173#x", "  "),
            R"([{"url":"http://localhost:5173/","title":"Accueil"}])");
  // Address and title are both trimmed, and a new entry goes to the front.
  EXPECT_EQ(
      call("bookmark_add", "  http://localhost:5173/app  ", "  App  "),
      R"([{"url":"http://localhost:5173/app","title":"App"},{"url":"http://localhost:5173/","title":"Accueil"}])");
  // Unlike an add, a rename with a blank title clears it.
  EXPECT_EQ(call("bookmark_rename", "http://localhost:5173/app/", " "),
            R"([{"url":"http://localhost:5173/app","title":""},{"url":"http://localhost:5173/","title":"Accueil"}])");
  // Renaming an address that has no bookmark adds one at the front.
  EXPECT_EQ(
      call("bookmark_rename", "http://new", "N"),
      R"([{"url":"http://new","title":"N"},{"url":"http://localhost:5173/app","title":""},{"url":"http://localhost:5173/","title":"Accueil"}])");
  EXPECT_EQ(call("bookmark_remove", "http://localhost:5173"),
            R"([{"url":"http://new","title":"N"},{"url":"http://localhost:5173/app","title":""}])");
  // Removing an unknown address succeeds and leaves the list as it was.
  EXPECT_EQ(call("bookmark_remove", "http://absent"),
            R"([{"url":"http://new","title":"N"},{"url":"http://localhost:5173/app","title":""}])");
  EXPECT_EQ(h.call("bookmarks_list", {{"projectId", id}})->size(), 2u);
}

TEST(Bookmarks, RemoveTakesEveryVariantOfTheAddress) {
  Harness h;
  fs::path root = h.env.dir.path / "shop";
  auto id = h.add_project(root);
  write_file(
      root / ".pellow-marsk" / "bookmarks.json",
      R"([{"url":"http://localhost:5173/app#one"},{"url":"http://x","title":"X","other":1},{"url":"http://localhost:5173/app/"}])");
  EXPECT_EQ(
      h.call("bookmarks_list", {{"projectId", id}})->dump(),
      R"([{"url":"http://localhost:5173/app#one","title":""},{"url":"http://x","title":"X"},{"url":"http://localhost:5173/app/","title":""}])");
  EXPECT_EQ(h.call("bookmark_remove", {{"projectId", id}, {"url", "http://localhost:5173/app"}})->dump(),
            R"([{"url":"http://x","title":"X"}])");
}

TEST(Bookmarks, UnreadableFileReadsEmptyAndIsKeptAsideBeforeAChange) {
  Harness h;
  fs::path root = h.env.dir.path / "shop";
  auto id = h.add_project(root);
  fs::path file = root / ".pellow-marsk" / "bookmarks.json";
  // A missing url, an object in place of the array, and a repeated key each make the whole file
  // unreadable, not just one entry.
  for (std::string bad : {R"([{"title":"no url"}])", R"({"url":"x"})", R"([{"url":"a","url":"b"}])"}) {
    write_file(file, bad);
    EXPECT_EQ(h.call("bookmarks_list", {{"projectId", id}})->dump(), "[]") << bad;
  }
  // Each unreadable version is kept as it is read; the change finds the last one's copy there.
  EXPECT_TRUE(h.call("bookmark_add", {{"projectId", id}, {"url", "http://a"}, {"title", ""}}).ok());
  // The first bad version has the plain .bak name and the third ends in .3. A .bak.4 would mean
  // that the add had copied the third version again.
  EXPECT_EQ(read_file(root / ".pellow-marsk" / "bookmarks.json.bak"), R"([{"title":"no url"}])");
  EXPECT_EQ(read_file(root / ".pellow-marsk" / "bookmarks.json.bak.3"), R"([{"url":"a","url":"b"}])");
  EXPECT_FALSE(fs::exists(root / ".pellow-marsk" / "bookmarks.json.bak.4"));
  // For an unknown project, listing answers an empty list while a change is an error.
  EXPECT_EQ(h.call("bookmarks_list", {{"projectId", "nope"}})->dump(), "[]");
  EXPECT_EQ(h.call("bookmark_add", {{"projectId", "nope"}, {"url", "http://a"}, {"title", ""}}).error(),
            "unknown project: nope");
}

TEST(Bookmarks, ConcurrentAddsAreAllKept) {
  Harness h;
  auto id = h.add_project(h.env.dir.path / "shop");
  std::vector<std::thread> threads;
  // Each add reads, changes and saves the whole file, so two that overlapped without a lock would
  // lose an entry. The 16 addresses differ, so none merge, and i is captured by value because the
  // loop goes on changing it.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      auto r = h.call("bookmark_add", {{"projectId", id}, {"url", "http://x/" + std::to_string(i)}, {"title", ""}});
      EXPECT_TRUE(r.ok());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(h.call("bookmarks_list", {{"projectId", id}})->size(), 16u);
}
