/*
 * Tests how a project's icon is found, chosen and cleared. A custom icon.* in .pellow-marsk goes
 * first; after it come known places in the project, tried in a fixed order until one can be shown.
 * The answer pairs a data URL, or null, with a flag telling whether a custom icon exists, and the
 * two can disagree. Picks go through the harness's fake dialog, which counts an empty list as a
 * cancellation.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "pictures.hpp"
#include "platform/atomic.hpp"
#include "projects/icon.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// call() throws on an error because it returns a value and so cannot use ASSERT; the exception
// fails the test. icon() needs a src that is a string and decodes it to pixels.
struct IconProject : ProjectHarness {
  ojson call(const std::string& cmd) {
    auto r = h.call(cmd, {{"projectId", id}});
    if (!r.ok()) throw std::runtime_error(r.error());
    return *r;
  }
  Image icon() { return decode_data_url(call("project_icon")["src"].get<std::string>()); }
};

// A valid 10x10 picture brought to an exact file size, so that size limits can be tested apart
// from decoding.
std::string padded_png(std::size_t size) {
  std::string png = png_bytes(gradient(10, 10));
  png.resize(size, '\0');  // bytes after IEND are not read
  return png;
}

}  // namespace

TEST(ProjectIcon, SvgIsPassedWholeAndComesBeforeTheIco) {
  IconProject p;
  write_file(p.root / "favicon.ico", "ICO");
  // The SVG wins from the public folder although the ICO is at the root, so the order is not
  // simply folder by folder.
  write_file(p.root / "public" / "favicon.svg", "<svg/>");
  EXPECT_EQ(p.call("project_icon").dump(),
            R"({"src":"data:image/svg+xml;base64,)" + base64_encode("<svg/>") + R"(","custom":false})");
  fs::remove(p.root / "public" / "favicon.svg");
  EXPECT_EQ(p.call("project_icon")["src"], "data:image/x-icon;base64," + base64_encode("ICO"));
}

TEST(ProjectIcon, CandidatesThatAreNotUsableAreSkipped) {
  IconProject p;
  EXPECT_EQ(p.call("project_icon").dump(), R"({"src":null,"custom":false})");
  // In turn: one byte over the limit of 1048576, a damaged PNG, a folder with an icon's name, and
  // an empty SVG. None may end the search before static/favicon.png is reached.
  write_file(p.root / "public" / "favicon.png", padded_png(1048577));
  write_file(p.root / "public" / "icon.png", "\x89PNG\r\n\x1a\n damaged");
  fs::create_directories(p.root / "public" / "favicon.ico");
  write_file(p.root / "static" / "favicon.svg", "");
  write_file(p.root / "static" / "favicon.png", padded_png(1048576));
  EXPECT_EQ(p.icon().width, 96u);  // the static PNG of exactly 1 MiB
  fs::remove(p.root / "static" / "favicon.png");
  // What is left is unusable, so the answer is null, not an error.
  EXPECT_TRUE(p.call("project_icon")["src"].is_null());
}

TEST(ProjectIcon, PicturesArriveFittedInside96) {
  IconProject p;
  using S = std::pair<std::uint32_t, std::uint32_t>;
  // The longer side becomes 96 and the other follows: 200x100 is scaled by 0.48 to 96x48. Small
  // pictures are enlarged too.
  struct Case {
    std::uint32_t w, h;
    S out;
  } cases[] = {{512, 512, {96, 96}}, {200, 100, {96, 48}}, {16, 16, {96, 96}}};
  for (const auto& c : cases) {
    write_file(p.root / "favicon.png", png_bytes(gradient(c.w, c.h)));
    auto img = p.icon();
    EXPECT_EQ(S(img.width, img.height), c.out) << c.w << "x" << c.h;
  }
  // The desktop shell's application icon comes before the public folder's.
  write_file(p.root / kShellProjectFolder / "icons" / "128x128.png", jpeg_bytes(gradient(128, 64)));
  // The favicon.png from the loop is still at the root, so this also shows that public/logo.svg
  // comes before it.
  write_file(p.root / "public" / "logo.svg", "<svg/>");
  EXPECT_EQ(p.call("project_icon")["src"],
            "data:image/svg+xml;base64," + base64_encode("<svg/>"));  // a JPEG named .png
  write_file(p.root / kShellProjectFolder / "icons" / "128x128.png", png_bytes(gradient(128, 64)));
  // 128x64 becomes 96x48, which tells this picture from the square favicon.png, whose height would
  // be 96.
  EXPECT_EQ(p.icon().height, 48u);
}

TEST(ProjectIcon, PickCopiesTheFileAndClearRemovesIt) {
  IconProject p;
  // The upper-case .JPEG checks that the extension is lowered and shortened: the copy is named
  // icon.jpg.
  fs::path logo = p.h.env.dir.path / "Logo.JPEG";
  write_file(logo, jpeg_bytes(gradient(300, 150)));
  p.h.dialogs.next_files = {logo};
  auto info = p.call("project_pick_icon");
  EXPECT_EQ(p.h.dialogs.titles.back(), "Choose an icon");
  ASSERT_TRUE(p.h.dialogs.filters.back().has_value());
  EXPECT_EQ(p.h.dialogs.filters.back()->name, "Images");
  EXPECT_EQ(p.h.dialogs.filters.back()->extensions, (std::vector<std::string>{"svg", "png", "ico", "jpg", "jpeg"}));
  EXPECT_TRUE(info["custom"].get<bool>());
  // The stored copy keeps the JPEG bytes, but the answer is a re-encoded PNG.
  EXPECT_EQ(info["src"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(read_file(p.root / ".pellow-marsk" / "icon.jpg"), read_file(logo));

  // An SVG over the JPEG: only icon.svg remains, and no temporary file is left behind.
  fs::path svg = p.h.env.dir.path / "mark.svg";
  write_file(svg, "<svg/>");
  p.h.dialogs.next_files = {svg};
  EXPECT_EQ(p.call("project_pick_icon")["src"], "data:image/svg+xml;base64," + base64_encode("<svg/>"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(p.root / ".pellow-marsk")) names.push_back(e.path().filename());
  // Comparing the whole folder catches both a former icon.jpg and a stray temporary file.
  EXPECT_EQ(names, std::vector<std::string>{"icon.svg"});

  p.h.dialogs.next_files.clear();  // cancelled
  // Cancelling answers the current icon and leaves it in place.
  EXPECT_TRUE(p.call("project_pick_icon")["custom"].get<bool>());

  write_file(p.root / "favicon.ico", "ICO");
  EXPECT_EQ(p.call("project_clear_icon").dump(), R"({"src":"data:image/x-icon;base64,SUNP","custom":false})");
  // Clearing again with no custom icon left is harmless and answers the same as a plain read.
  EXPECT_EQ(p.call("project_clear_icon"), p.call("project_icon"));
}

TEST(ProjectIcon, ABigPickIsCopiedButNotShown) {
  IconProject p;
  fs::path big = p.h.env.dir.path / "big.png";
  // Well over the 1048576-byte limit for display, which does not apply to the copy. With no other
  // candidate in the project, src is null while custom stays true.
  write_file(big, padded_png(5'000'000));
  p.h.dialogs.next_files = {big};
  auto info = p.call("project_pick_icon");
  EXPECT_TRUE(info["custom"].get<bool>());
  EXPECT_TRUE(info["src"].is_null());
  EXPECT_EQ(fs::file_size(p.root / ".pellow-marsk" / "icon.png"), 5'000'000u);
}

TEST(ProjectIcon, RefusedAndFailedPicksKeepTheFormerIcon) {
  IconProject p;
  write_file(p.root / ".pellow-marsk" / "icon.svg", "<svg/>");
  // This file is never created, so the refusal rests on the extension alone, before any copying.
  p.h.dialogs.next_files = {p.h.env.dir.path / "picture.webp"};
  EXPECT_EQ(p.h.call("project_pick_icon", {{"projectId", p.id}}).error(), "unsupported image format");
  p.h.dialogs.next_files = {p.h.env.dir.path / "noext"};
  EXPECT_EQ(p.h.call("project_pick_icon", {{"projectId", p.id}}).error(), "unsupported image format");
  // The chosen file vanished before the copy: the former icon stays.
  p.h.dialogs.next_files = {p.h.env.dir.path / "gone.png"};
  // The extension is accepted here, so the failure comes from the copy itself. The former icon
  // must not be removed before the copy has succeeded.
  auto r = p.h.call("project_pick_icon", {{"projectId", p.id}});
  EXPECT_EQ(r.error().rfind("cannot copy: ", 0), 0u) << r.error();
  EXPECT_EQ(read_file(p.root / ".pellow-marsk" / "icon.svg"), "<svg/>");
  // Picking the current icon itself works: it is copied before the old one goes.
  p.h.dialogs.next_files = {p.root / ".pellow-marsk" / "icon.svg"};
  // Source and destination are the same file, so removing the old icon first would destroy the
  // only copy.
  EXPECT_TRUE(p.call("project_pick_icon")["custom"].get<bool>());
  EXPECT_EQ(read_file(p.root / ".pellow-marsk" / "icon.svg"), "<svg/>");
}

TEST(ProjectIcon, UnknownProjectsAnswerTheDefaultWithoutADialog) {
  Harness h;
  for (const char* cmd : {"project_icon", "project_pick_icon", "project_clear_icon"})
    EXPECT_EQ(h.call(cmd, {{"projectId", "nope"}})->dump(), R"({"src":null,"custom":false})") << cmd;
  // An empty list of titles proves that no dialog was opened, even by project_pick_icon.
  EXPECT_TRUE(h.dialogs.titles.empty());
}

TEST(ProjectIcon, ACustomIconThatCannotBeShownStillCounts) {
  IconProject p;
  // The file is there but cannot be decoded, so the picture comes from logo.svg. The flag stays
  // true because it reflects the presence of the custom file, not the source of the picture.
  write_file(p.root / ".pellow-marsk" / "icon.png", "not a png");
  write_file(p.root / "logo.svg", "<svg/>");
  EXPECT_EQ(p.call("project_icon").dump(),
            R"({"src":"data:image/svg+xml;base64,)" + base64_encode("<svg/>") + R"(","custom":true})");
}
