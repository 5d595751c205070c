/*
 * Exercises notes, attachments and thumbnails through harness commands, and calls file_name_key
 * and write_new_attachment directly where exact names matter. Notes keep short attachments/ links
 * on disk but show full paths to the page, so the tests look at the file and at the command's
 * answer separately. The path returned by an attachment write is put back into the notes to show
 * that the two forms fit together. Thumbnails are made from generated pictures and measured by
 * decoding the returned data URL.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "pictures.hpp"
#include "projects/attachments.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// prefix ends with a slash because it stands for the whole of attachments/ in a stored link;
// without it the expected texts would run into the file name.
struct NotesProject {
  Harness h;
  fs::path root;
  std::string id, prefix;
  NotesProject() {
    root = h.env.dir.path / "p";
    id = h.add_project(root);
    prefix = (root / ".pellow-marsk" / "attachments").string() + "/";
  }
  fs::path notes() const { return root / ".pellow-marsk" / "notes.md"; }
  std::string read() {
    auto r = h.call("read_notes", {{"id", id}});
    EXPECT_TRUE(r.ok()) << r.error();
    // EXPECT_TRUE does not leave the function, so a failed read still has to return something
    // after it is reported.
    return r.ok() ? r->get<std::string>() : "";
  }
  void write(const std::string& content) {
    auto r = h.call("write_notes", {{"id", id}, {"content", content}});
    // ASSERT_TRUE returns from write only, which is why write is void. The calling test carries on
    // after the failure.
    ASSERT_TRUE(r.ok()) << r.error();
  }
};

}  // namespace

TEST(Notes, StoredLinksBecomeFullPathsAndBack) {
  NotesProject p;
  EXPECT_EQ(p.read(), "");  // no notes.md yet
  write_file(p.notes(), "![](attachments/17-a.png)\ndocs/attachments/x");
  // The expansion works on text and not on whole paths: attachments/ in the middle of
  // docs/attachments/x is replaced as well, which leaves docs/ in front of a full path.
  EXPECT_EQ(p.read(), "![](" + p.prefix + "17-a.png)\ndocs/" + p.prefix + "x");

  // In the second row only the backslash right after attachments becomes a slash, and the one in
  // sub\f.txt stays. The third row belongs to another folder, so its full path is not shortened.
  struct Case {
    std::string page, stored;
  } cases[] = {
      {"![](" + p.prefix + "17-a.png)", "![](attachments/17-a.png)"},
      {"attachments\\sub\\f.txt", "attachments/sub\\f.txt"},
      {"/q/.pellow-marsk/attachments/2-b.png", "/q/.pellow-marsk/attachments/2-b.png"},
      {"", ""},
      {"  keep\r\nline ends  ", "  keep\r\nline ends  "},
  };
  for (const auto& c : cases) {
    p.write(c.page);
    EXPECT_EQ(read_file(p.notes()), c.stored) << c.page;
  }
}

TEST(Notes, WritingBackWhatWasReadStoresTheSameBytes) {
  NotesProject p;
  // The fourth text already has a full path on disk. Shortening it on the way back would alter
  // bytes nobody edited, so the round trip has to tell it from a link expanded by the read.
  for (std::string stored : std::vector<std::string>{
           "# Idées\n\n![capture](attachments/1700000000000-image.png)\n[log](attachments/17-log.txt)\n",
           "attachments/attachments/x attachments/",
           "see /q/.pellow-marsk/attachments/2-b.png and docs/attachments/",
           "a literal " + p.prefix + "17-a.png in the text",
           "plain text, no links at all — é ✓",
       }) {
    write_file(p.notes(), stored);
    p.write(p.read());
    EXPECT_EQ(read_file(p.notes()), stored);
  }
}

TEST(Notes, Errors) {
  NotesProject p;
  EXPECT_EQ(p.h.call("read_notes", {{"id", "nope"}}).error(), "projet inconnu : nope");
  EXPECT_EQ(p.h.call("write_notes", {{"id", "nope"}, {"content", ""}}).error(), "projet inconnu : nope");
  write_file(p.notes(), "\xff\xfe");
  EXPECT_EQ(p.h.call("read_notes", {{"id", p.id}}).error().rfind("lecture des notes impossible : ", 0), 0u);
  // The data folder cannot be created where a file stands.
  Harness& h = p.h;
  fs::path other = h.env.dir.path / "q";
  auto qid = h.add_project(other);
  write_file(other / ".pellow-marsk", "a file");
  auto r = h.call("write_notes", {{"id", qid}, {"content", "x"}});
  EXPECT_EQ(r.error().rfind("cannot create " + (other / ".pellow-marsk").string() + ": ", 0), 0u) << r.error();
}

TEST(Notes, ALinkLeadingOutsideTheProjectIsRefused) {
  NotesProject p;
  fs::path outside = p.h.env.dir.path / "secret.md";
  write_file(outside, "secret");
  // create_symlink does not make missing parent folders, so the data folder has to exist first.
  fs::create_directories(p.notes().parent_path());
  fs::create_symlink(outside, p.notes());
  EXPECT_EQ(p.h.call("read_notes", {{"id", p.id}}).error(),
            "lecture des notes impossible : .pellow-marsk/notes.md mène hors du projet");
  // The whole data folder as a link out: the same refusal, for the other stores in it too.
  fs::remove(p.notes());
  fs::path data = p.notes().parent_path();
  fs::remove_all(data);
  fs::create_directory_symlink(p.h.env.dir.path, data);
  // Puts a real file at the end of the link. Without one, a refusal would be harder to tell from
  // missing notes, which read as empty text.
  write_file(p.h.env.dir.path / "notes.md", "secret");
  EXPECT_EQ(p.h.call("read_notes", {{"id", p.id}}).error(),
            "lecture des notes impossible : .pellow-marsk/notes.md mène hors du projet");
  auto added = p.h.call("bookmark_add", {{"projectId", p.id}, {"url", "https://example.com/"}, {"title", "x"}});
  EXPECT_FALSE(added.ok());
  // The data folder now points here, so this is where a bookmark written through the link would
  // land.
  EXPECT_FALSE(fs::exists(p.h.env.dir.path / "bookmarks.json"));
  // A link that stays inside is followed.
  fs::remove(data);
  // Two steps up from notes.md is the project root, so this link leaves the data folder but stays
  // within the project.
  fs::create_directories(p.notes().parent_path().parent_path() / "docs");
  write_file(p.notes().parent_path().parent_path() / "docs" / "n.md", "inside");
  fs::create_directories(data);
  fs::create_symlink(p.notes().parent_path().parent_path() / "docs" / "n.md", p.notes());
  EXPECT_EQ(p.read(), "inside");
}

TEST(Attachments, NameKeys) {
  // One dash replaces each character and not each byte: the two characters of 日本 take six bytes in
  // UTF-8 but give two dashes. Dots and dashes are kept, while an underscore becomes a dash.
  struct Case {
    std::string name, key;
  } cases[] = {
      {"Capture d'écran 12.png", "Capture-d--cran-12.png"},
      {"--notes--.txt", "--notes--.txt"},
      {"日本.png", "--.png"},
      {"é", "-"},
      {"../../evil", "..-..-evil"},
      {"a_b/c\\d:e", "a-b-c-d-e"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_key(c.name), c.key) << c.name;
}

TEST(Attachments, WriteStaysInsideAttachmentsAndLinksBackToTheNotes) {
  NotesProject p;
  // Only the end of the stored name is compared. For ../../evil it is a dash followed by the key
  // ..-..-evil.
  struct Case {
    std::string name, suffix;
  } cases[] = {{"--notes--.txt", "-notes--.txt"}, {"日本.png", "-.png"}, {"é", "-"}, {"../../evil", "-..-..-evil"}};
  for (const auto& c : cases) {
    // The bytes 104 and 105 are the ASCII letters of "hi", which the stored file is compared with
    // below.
    auto r = p.h.call("attachment_write", {{"projectId", p.id}, {"name", c.name}, {"bytes", {104u, 105u}}});
    ASSERT_TRUE(r.ok()) << r.error();
    std::string path = r->get<std::string>();
    ASSERT_EQ(path.rfind(p.prefix, 0), 0u) << path;
    std::string file = path.substr(p.prefix.size());
    // The size test comes first so that the subtraction cannot wrap below zero, and being strict
    // it also requires something before the suffix.
    EXPECT_TRUE(file.size() > c.suffix.size() &&
                file.compare(file.size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
        << file;
    EXPECT_EQ(file.find('/'), std::string::npos);
    EXPECT_EQ(read_file(path), "hi");
    p.write("![](" + path + ")");
    EXPECT_EQ(read_file(p.notes()), "![](attachments/" + file + ")");
  }
  // The project is unknown here too, so this answer shows that emptiness is checked before the
  // project is looked up.
  EXPECT_EQ(p.h.call("attachment_write", {{"projectId", "nope"}, {"name", "a"}, {"bytes", json::array()}}).error(),
            "empty attachment");
  EXPECT_EQ(p.h.call("attachment_write", {{"projectId", "nope"}, {"name", "a"}, {"bytes", {1u}}}).error(),
            "unknown project: nope");
}

TEST(Attachments, TwoWritesInOneMillisecondKeepBothFiles) {
  TempDir dir;
  // Passing the time as an argument makes the clash certain. The counter goes between the time and
  // the name, so the extension is left alone.
  auto first = write_new_attachment(dir.path, 1000, "image.png", "first");
  auto second = write_new_attachment(dir.path, 1000, "image.png", "second");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->filename(), "1000-image.png");
  EXPECT_EQ(second->filename(), "1000-2-image.png");
  EXPECT_EQ(read_file(*first), "first");
  EXPECT_EQ(read_file(*second), "second");
  // A planted link under the first name is never followed.
  TempDir other;
  // The target does not exist, so a check that follows links would take 5-x for a free name, and
  // writing there would create the target in the other folder.
  fs::create_symlink(other.path / "target", dir.path / "5-x");
  auto third = write_new_attachment(dir.path, 5, "x", "data");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->filename(), "5-2-x");
  EXPECT_FALSE(fs::exists(other.path / "target"));
}

TEST(Attachments, PickFiles) {
  Harness h;
  EXPECT_EQ(h.call("pick_files")->dump(), "[]");
  EXPECT_EQ(h.dialogs.titles.back(), "Attach files");
  EXPECT_FALSE(h.dialogs.filters.back().has_value());
  h.dialogs.next_files = {"/a/one.txt", "/b/two.png", "/c/three"};
  EXPECT_EQ(h.call("pick_files")->dump(), R"(["/a/one.txt","/b/two.png","/c/three"])");
}

namespace {

std::pair<std::uint32_t, std::uint32_t> thumb_size(Harness& h, const fs::path& file, std::optional<std::uint32_t> max) {
  json args{{"path", file.string()}};
  // Without a value the key is left out altogether, which is a different input from the explicit
  // null tried at the end of BoxSizes.
  if (max) args["max"] = *max;
  auto r = h.call("file_thumb", args);
  if (!r.ok()) throw std::runtime_error(r.error());
  auto img = decode_data_url(r->get<std::string>());
  return {img.width, img.height};
}

}  // namespace

TEST(FileThumb, BoxSizes) {
  Harness h;
  fs::path wide = h.env.dir.path / "wide.png";
  write_file(wide, png_bytes(gradient(1000, 500)));
  fs::path small = h.env.dir.path / "small.PNG";
  write_file(small, png_bytes(gradient(50, 20)));
  fs::path tiny = h.env.dir.path / "tiny.png";
  write_file(tiny, png_bytes(gradient(3, 2)));
  using S = std::pair<std::uint32_t, std::uint32_t>;
  // The longer side is brought to max and the other follows: 1000 by 500 at 300 gives 300 by 150.
  // Without a max, 300 is used.
  EXPECT_EQ(thumb_size(h, wide, 300), S(300, 150));
  EXPECT_EQ(thumb_size(h, wide, std::nullopt), S(300, 150));
  // max is held between 64 and 2400, so 10 gives 64 by 32 and 5000 gives 2400 by 1200.
  EXPECT_EQ(thumb_size(h, wide, 10), S(64, 32));
  EXPECT_EQ(thumb_size(h, wide, 5000), S(2400, 1200));
  EXPECT_EQ(thumb_size(h, small, std::nullopt), S(300, 120));
  // Small pictures are enlarged, and the short side is rounded: 2 * 100 / 3 is 66.67, which
  // becomes 67.
  EXPECT_EQ(thumb_size(h, tiny, 100), S(100, 67));
  auto null_max = h.call("file_thumb", {{"path", wide.string()}, {"max", nullptr}});
  EXPECT_EQ(decode_data_url(null_max->get<std::string>()).width, 300u);
}

TEST(FileThumb, EveryFormatAndTheRefusals) {
  Harness h;
  auto img = gradient(40, 30);
  for (auto [name, bytes] : {std::pair<std::string, std::string>{"a.jpg", jpeg_bytes(img)},
                             {"a.JPEG", jpeg_bytes(img)},
                             {"a.gif", gif_bytes(img)},
                             {"a.webp", webp_bytes(img)},
                             {"a.bmp", bmp_bytes(img)}}) {
    write_file(h.env.dir.path / name, bytes);
    EXPECT_EQ(thumb_size(h, h.env.dir.path / name, 64), (std::pair<std::uint32_t, std::uint32_t>(64, 48))) << name;
  }
  // None of these names ends in a picture extension: .png alone is a file name without one, and
  // only the last part of archive.png.zip counts.
  for (std::string path : {"/x/photo.svg", "/x/photo", "/x/.png", "/x/archive.png.zip"})
    EXPECT_EQ(h.call("file_thumb", {{"path", path}}).error(), "not an image") << path;
  // PNG bytes under a .jpg name are refused, so the extension decides how the file is decoded and
  // the content does not override it.
  write_file(h.env.dir.path / "renamed.jpg", png_bytes(img));
  auto r = h.call("file_thumb", {{"path", (h.env.dir.path / "renamed.jpg").string()}});
  EXPECT_EQ(r.error().rfind("unreadable image: ", 0), 0u) << r.error();
  r = h.call("file_thumb", {{"path", (h.env.dir.path / "absent.png").string()}});
  EXPECT_EQ(r.error().rfind("unreadable image: ", 0), 0u) << r.error();
}
