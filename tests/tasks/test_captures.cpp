/*
 * Drives the capture commands through a test harness, comparing their answers with the bytes of
 * captures.md and with the pictures beside it. A capture goes in as JSON, becomes a section
 * appended to that file, and comes back parsed, newest first. Deleting a capture rewrites the file
 * and then decides whether its picture may go, which depends on the other sections and on the task
 * files. Two tests near the end look at line ends, one of them calling the section writer and the
 * parser directly, with no project.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness.hpp"
#include "pictures.hpp"
#include "platform/atomic.hpp"
#include "tasks/captures.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// A harness with one project, new for each test, so the stamps and pictures of one test can't
// reach another.
struct Captures {
  Captures() {
    root = h.env.dir.path / "shop";
    id = h.add_project(root);
  }
  fs::path data() const { return root / ".pellow-marsk"; }
  fs::path file() const { return data() / "captures.md"; }
  // Folds both outcomes into one string: the stamp really used, which may differ from the one
  // asked for, or "ERR: " and the message.
  std::string create(json capture, const std::string& stamp) {
    auto r = h.call("capture_create", {{"projectId", id}, {"capture", capture}, {"stamp", stamp}});
    return r.ok() ? r->get<std::string>() : "ERR: " + r.error();
  }
  // Dereferences the result unchecked, so it is only for cases where listing must succeed.
  ojson list() { return *h.call("captures_list", {{"projectId", id}}); }
  std::string del(const std::string& stamp) { return h.text("capture_delete", {{"projectId", id}, {"stamp", stamp}}); }

  Harness h;
  fs::path root;
  std::string id;
};

}  // namespace

TEST(Captures, SectionsAreWrittenAndReadBack) {
  Captures c;
  EXPECT_EQ(c.list().dump(), "[]");
  // A missing captures file is an empty list for reading but an error for deleting, since there is
  // no section to remove.
  EXPECT_EQ(c.del("S"), "ERR: cannot read: No such file or directory");
  EXPECT_EQ(c.create({{"text", " hi "}}, "S"), "S");
  EXPECT_EQ(read_file(c.file()), "\n## S\n\nhi\n");
  EXPECT_EQ(c.create({{"text", "  "}}, "T"), "ERR: capture vide");
  // Both the text and the project are wrong here. The answer names the text, which fixes the
  // order: content is checked before the project is looked up.
  EXPECT_EQ(c.h.text("capture_create", {{"projectId", "nope"}, {"capture", {{"text", " "}}}, {"stamp", "x"}}),
            "ERR: capture vide");
  EXPECT_EQ(c.h.text("capture_create", {{"projectId", "nope"}, {"capture", {{"text", "a"}}}, {"stamp", "x"}}),
            "ERR: unknown project: nope");
  // A null field is a type error; it isn't treated as a field left out.
  EXPECT_NE(c.create({{"text", "a"}, {"url", nullptr}}, "x").find("expected a string"), std::string::npos);

  // Each field is cleaned for the place it takes in the file. The line break in `data` becomes a
  // space and "-->" is dropped, so "a\nb-->" reads back as "a b"; `spot` and `task` lose their
  // outer blanks.
  EXPECT_EQ(
      c.create({{"text", "t2"}, {"service", "web"}, {"spot", " x "}, {"data", "a\nb-->"}, {"task", " 42 "}}, "S2"),
      "S2");
  // A line break in the url would let "## X" start a section of its own, so it is folded to a
  // space. The ")" would close the image link early, so it is dropped from the path.
  EXPECT_EQ(c.create({{"text", "t3"}, {"url", "http://h/\n## X"}, {"shot", "captures/s.png)"}}, "S3"), "S3");
  // Text that imitates the file's own markup, a heading, a comment, an escaped heading and an
  // image, must come back unchanged and must not be taken for a section, a task or a shot.
  EXPECT_EQ(c.create({{"text", "## X\n<!-- but --> 7\n\\## Y\n  ![](z)"}}, "S4"), "S4");
  auto l = c.list();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[3].dump(), R"({"stamp":"S","context":"","text":"hi","shot":"","task":"","data":""})");
  // The slot between service and spot is empty but keeps both its separators, hence two middle
  // dots (C2 B7 in UTF-8) with two spaces between them.
  EXPECT_EQ(l[2]["context"], "web \xC2\xB7  \xC2\xB7 x");
  EXPECT_EQ(l[2]["data"], "a b");
  EXPECT_EQ(l[2]["task"], "42");
  EXPECT_EQ(l[1]["context"], "http://h/ ## X");
  EXPECT_EQ(l[1]["shot"], "captures/s.png");
  EXPECT_EQ(l[1]["text"], "t3");
  EXPECT_EQ(l[0]["text"], "## X\n<!-- but --> 7\n\\## Y\n  ![](z)");
  EXPECT_EQ(l[0]["task"], "");
  EXPECT_EQ(l[0]["shot"], "");
}

TEST(Captures, SameStampsAreKeptApartAndDeleteSparesNamedShots) {
  Captures c;
  fs::create_directories(c.data() / "captures");
  for (auto n : {"a", "b", "c"}) write_file(c.data() / "captures" / (std::string(n) + ".png"), "x");
  write_file(c.data() / "d.png", "x");
  EXPECT_EQ(c.create({{"text", "premier"}, {"shot", "captures/a.png"}}, "S"), "S");
  EXPECT_EQ(c.create({{"text", "second"}, {"shot", "captures/b.png"}}, "S"), "S (2)");
  // The suffix counts on from those already taken: "S", "S (2)", then "S (3)". The stamp is what a
  // delete goes by, so it has to stay unique.
  EXPECT_EQ(c.create({{"text", "troisième"}, {"shot", "captures/b.png"}}, "S"), "S (3)");
  EXPECT_EQ(c.create({{"text", "quatrième"}, {"shot", "captures/c.png"}}, "Q"), "Q");
  EXPECT_EQ(c.create({{"text", "cinquième"}, {"shot", "captures/../d.png"}}, "R"), "R");
  write_file(c.data() / "tasks" / "t.md", "---\nid: t\nshot: captures/c.png\n---\n");

  EXPECT_EQ(c.del("S (2)"), "null");  // b.png is still named by "S (3)"
  EXPECT_TRUE(fs::exists(c.data() / "captures" / "b.png"));
  // The stamp is trimmed before the search, then matched whole: "S" goes while "S (3)" stays.
  // Nothing else names a.png, so it goes too.
  EXPECT_EQ(c.del(" S "), "null");
  EXPECT_FALSE(fs::exists(c.data() / "captures" / "a.png"));
  EXPECT_EQ(c.del("Q"), "null");  // named by a task
  EXPECT_TRUE(fs::exists(c.data() / "captures" / "c.png"));
  EXPECT_EQ(c.del("R"), "null");
  EXPECT_TRUE(fs::exists(c.data() / "d.png"));  // a path that climbs is never removed
  EXPECT_EQ(c.del("R"), "ERR: capture introuvable");
  auto l = c.list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["stamp"], "S (3)");
  // This was the last section naming b.png, so the picture that outlived "S (2)" is now removed.
  EXPECT_EQ(c.del("S (3)"), "null");
  EXPECT_FALSE(fs::exists(c.data() / "captures" / "b.png"));
}

TEST(Captures, DiscardingAShotRemovesOnlyAnUnnamedFileOfTheCapturesFolder) {
  Captures c;
  auto discard = [&](const std::string& path, const std::string& id = "") {
    return c.h.text("capture_shot_discard", {{"projectId", id.empty() ? c.id : id}, {"path", path}});
  };
  // The project doesn't exist either, so getting "path refused" shows that the path is judged
  // first. Two dots are refused even inside a name, as are subfolders, backslashes and other
  // extensions.
  for (auto bad : {"captures/../x.png", "captures/a/../../x.png", "other/x.png", "captures/sub/x.png", "captures/x.txt",
                   "captures/..png", "captures\\x.png", "captures/x\\y.png"})
    EXPECT_EQ(discard(bad, "nope"), "ERR: path refused") << bad;
  EXPECT_EQ(discard("captures/x.png", "nope"), "ERR: unknown project: nope");
  // No captures file yet: a lone shot goes.
  fs::create_directories(c.data() / "captures");
  for (auto n : {"lone", "kept", "tasked", "blank"}) write_file(c.data() / "captures" / (std::string(n) + ".png"), "x");
  EXPECT_EQ(discard("captures/lone.png"), "null");
  EXPECT_FALSE(fs::exists(c.data() / "captures" / "lone.png"));
  EXPECT_EQ(discard("captures/lone.png"), "null");  // already gone
  // Named by a capture, by a section without text or by a task: it stays.
  ASSERT_EQ(c.create({{"text", "t"}, {"shot", "captures/kept.png"}}, "S"), "S");
  // Added by hand because the create command refuses empty text. The picture's link must still
  // count as a use of the file.
  write_file(c.file(), read_file(c.file()) + "\n## B\n\n![](captures/blank.png)\n");
  write_file(c.data() / "tasks" / "t.md", "---\nid: t\nshot: captures/tasked.png\n---\n");
  for (auto n : {"kept", "blank", "tasked"}) {
    EXPECT_EQ(discard("captures/" + std::string(n) + ".png"), "null");
    EXPECT_TRUE(fs::exists(c.data() / "captures" / (std::string(n) + ".png"))) << n;
  }
  // An unreadable captures file might name it: it stays too.
  write_file(c.file(), "\n## S\n\n\xff\n");
  // The byte FF can't occur in UTF-8, so the file can't be read and the discard stops with an
  // error before touching the picture.
  EXPECT_TRUE(discard("captures/blank.png").starts_with("ERR: cannot read: "));
  EXPECT_TRUE(fs::exists(c.data() / "captures" / "blank.png"));
}

TEST(Captures, AFailedRewriteKeepsFileAndShot) {
  Captures c;
  fs::create_directories(c.data() / "captures");
  write_file(c.data() / "captures" / "a.png", "x");
  ASSERT_EQ(c.create({{"text", "t"}, {"shot", "captures/a.png"}}, "S"), "S");
  std::string before = read_file(c.file());
  // Every temporary name the writer will try is taken: the rewrite cannot happen.
  for (std::uint64_t k = 0; k < 150; ++k)
    fs::create_directories(c.data() / atomic_temp_name(c.file(), atomic_write_counter() + k));
  // The file has to be rewritten before the picture is removed. In the other order, this failure
  // would leave a section pointing at a picture that is gone.
  auto r = c.del("S");
  EXPECT_TRUE(r.starts_with("ERR: cannot write: ")) << r;
  EXPECT_EQ(read_file(c.file()), before);
  EXPECT_TRUE(fs::exists(c.data() / "captures" / "a.png"));
}

// Both commands change the same file, so an unguarded read and write would drop a section or bring
// a deleted one back. Four threads add 50 each while one removes the 20 old ones, so exactly 200
// must remain.
TEST(Captures, CreatesRacingDeletesLoseNothing) {
  Captures c;
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(c.create({{"text", "old"}}, "old-" + std::to_string(i)), "old-" + std::to_string(i));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (c.create({{"text", "new"}}, "new-" + std::to_string(t) + "-" + std::to_string(i)).starts_with("ERR")) ++bad;
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i)
      if (c.del("old-" + std::to_string(i)) != "null") ++bad;
  });
  // The joins come before the counter and the list are read, so that both are final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  auto l = c.list();
  EXPECT_EQ(l.size(), 200u);
  for (auto& e : l) EXPECT_EQ(e["text"], "new");
}

TEST(Captures, ShotThumbnails) {
  Captures c;
  EXPECT_EQ(c.h.text("capture_shot", {{"projectId", "nope"}, {"path", "captures/../x.png"}}), "ERR: path refused");
  EXPECT_EQ(c.h.text("capture_shot", {{"projectId", "nope"}, {"path", "other/x.png"}}), "ERR: path refused");
  EXPECT_EQ(c.h.text("capture_shot", {{"projectId", "nope"}, {"path", "captures/x.png"}}),
            "ERR: unknown project: nope");
  // Source size, then expected size. The picture is scaled up or down to fit 360 by 240 with its
  // proportions kept: 1400x700 is limited by width and gives 360x180, 700x1400 by height and gives
  // 120x240. For 2000x1 the height would be 0.18, so it is held at 1.
  struct Case {
    std::uint32_t w, h, tw, th;
  } cases[] = {{100, 50, 360, 180}, {1400, 700, 360, 180}, {700, 1400, 120, 240}, {2000, 1, 360, 1}};
  fs::create_directories(c.data() / "captures");
  for (const auto& k : cases) {
    std::string name = "captures/" + std::to_string(k.w) + "x" + std::to_string(k.h) + ".png";
    write_file(c.data() / name, png_bytes(gradient(k.w, k.h)));
    auto r = c.h.call("capture_shot", {{"projectId", c.id}, {"path", name}});
    ASSERT_TRUE(r.ok()) << r.error();
    auto img = decode_data_url(r->get<std::string>());
    EXPECT_EQ(img.width, k.tw) << name;
    EXPECT_EQ(img.height, k.th) << name;
  }
  write_file(c.data() / "captures" / "bad.png", "not a png");
  auto r = c.h.text("capture_shot", {{"projectId", c.id}, {"path", "captures/bad.png"}});
  EXPECT_TRUE(r.starts_with("ERR: unreadable image: ")) << r;
}

// Found by fuzzing: a line ending in several CRs lost two of them, one when written, one when read.
TEST(Captures, TextReadsBackWithItsLineEnds) {
  CaptureInput in;
  for (std::string text : {"a\r\r\nb", "x\r\n## y\r\r\nz", "\\\\\r\r\nq"}) {
    in.text = text;
    auto read = parse_captures(capture_section(in, "S"));
    ASSERT_EQ(read.size(), 1u) << text;
    std::string expected = text;  // the file keeps LF: the CR right before each LF goes
    // The search resumes where the CR was, which now holds the LF, so only one CR goes per line
    // end. In "a\r\r\nb" the match is at 2; after the erase the remaining "\r\n" starts at 1,
    // behind the search, and stays.
    for (auto at = expected.find("\r\n"); at != std::string::npos; at = expected.find("\r\n", at))
      expected.erase(at, 1);
    EXPECT_EQ(read[0].text, expected) << text;
  }
}

// Settled: a capture's text keeps its line breaks but not a CR that ends a line. The file keeps
// the text's bytes as written (CR LF included, through a rewrite too), and the reader takes CR LF
// for a line end, as it does for the file's own lines; a CR anywhere else stays in the text.
TEST(Captures, CrLfLineEndsReadBackAsLineFeedsWhileTheFileKeepsThem) {
  Captures c;
  const std::string text = "one\r\ntwo\rstill two\r\r\nthree";
  EXPECT_EQ(c.create({{"text", text}}, "A"), "A");
  EXPECT_EQ(c.create({{"text", "gone"}}, "B"), "B");
  EXPECT_EQ(read_file(c.file()), "\n## A\n\n" + text + "\n\n## B\n\ngone\n");
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& cap : c.list()) out.push_back(cap["text"].get<std::string>());
    return out;
  };
  const std::vector<std::string> read{"one\ntwo\rstill two\r\nthree"};
  EXPECT_EQ(texts(), (std::vector<std::string>{"gone", read[0]}));
  // Deleting B rewrites the whole file, so this checks that A's bytes are carried over as they
  // were and not in the form the reader returns.
  EXPECT_EQ(c.del("B"), "null");
  EXPECT_EQ(read_file(c.file()), "\n## A\n\n" + text + "\n");
  EXPECT_EQ(texts(), read);
}
