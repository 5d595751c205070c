/*
 * Drives the avatar commands through a Harness whose fake dialog hands back a chosen path or, when
 * its list is empty, a cancellation. A pick crops and scales the picture, stores it as avatar.png
 * in the config folder and answers a data URL, which avatar_read must then repeat. The tests
 * compare that answer with the stored file, so both sides of the round trip are covered, including
 * picks that fail.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "pictures.hpp"
#include "platform/atomic.hpp"

using namespace pm;
using namespace pm::test;

namespace {

Result<ojson> pick(Harness& h, const fs::path& file) {
  h.dialogs.next_files = {file};
  return h.call("avatar_pick");
}

}  // namespace

TEST(Avatar, CroppedToTheCentredSquareThen128) {
  Harness h;
  // The offset is half the excess of the longer side, rounded down: 201x100 gives (201-100)/2 =
  // 50, and 90x151 gives (151-90)/2 = 30.
  struct Case {
    std::uint32_t w, h, left, top;
  } cases[] = {{300, 200, 50, 0}, {201, 100, 50, 0}, {64, 64, 0, 0}, {90, 151, 0, 30}};
  for (const auto& c : cases) {
    auto src = gradient(c.w, c.h);
    fs::path file = h.env.dir.path / "me.png";
    write_file(file, png_bytes(src));
    auto r = pick(h, file);
    ASSERT_TRUE(r.ok()) << r.error();
    auto avatar = decode_data_url(r->get<std::string>());
    EXPECT_EQ(avatar.width, 128u);
    EXPECT_EQ(avatar.height, 128u);
    EXPECT_EQ(*r, h.call("avatar_read").value());
    // Enlarged squares start with the square's own first pixel: it tells where the crop began.
    if (std::min(c.w, c.h) < 128) {
      // Three bytes per pixel, row by row: for 90x151 the crop starts at (30*90+0)*3 = byte 8100.
      const std::uint8_t* first = src.pixels.data() + (std::size_t(c.top) * c.w + c.left) * 3;
      EXPECT_EQ(std::vector<std::uint8_t>(avatar.pixels.begin(), avatar.pixels.begin() + 3),
                std::vector<std::uint8_t>(first, first + 3))
          << c.w << "x" << c.h;
    }
  }
  EXPECT_EQ(h.dialogs.titles.back(), "Choose a picture");
  EXPECT_EQ(h.dialogs.filters.back()->extensions,
            (std::vector<std::string>{"png", "jpg", "jpeg", "webp", "gif", "bmp"}));
}

TEST(Avatar, EveryFormatIsStoredAsPng) {
  Harness h;
  auto img = gradient(50, 40);
  // The mixed-case extensions check that the type is recognised whatever the case. The first pair
  // spells out its type so that the bare braces after it can convert to it.
  for (auto [name, bytes] : {std::pair<std::string, std::string>{"a.PNG", png_bytes(img)},
                             {"a.webp", webp_bytes(img)},
                             {"a.gif", gif_bytes(img)},
                             {"a.Jpg", jpeg_bytes(img)},
                             {"a.bmp", bmp_bytes(img)}}) {
    write_file(h.env.dir.path / name, bytes);
    auto r = pick(h, h.env.dir.path / name);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    auto stored = read_file(h.config_dir() / "avatar.png");
    // Byte 0 of a PNG signature is not a letter, so the readable part starts at 1.
    EXPECT_EQ(stored.substr(1, 3), "PNG") << name;
    EXPECT_EQ(decode_data_url(r->get<std::string>()).width, 128u);
  }
}

TEST(Avatar, CancelReadAndClear) {
  Harness h;
  h.dialogs.next_files.clear();
  // With no avatar stored, a cancelled pick answers null, and clearing is no error either.
  EXPECT_TRUE(h.call("avatar_pick")->is_null());
  EXPECT_TRUE(h.call("avatar_clear")->is_null());
  EXPECT_TRUE(h.call("avatar_read")->is_null());
  // Whatever the file holds is labelled PNG.
  write_file(h.config_dir() / "avatar.png", "\xff\xd8\xff jpeg bytes");
  auto url = "data:image/png;base64," + base64_encode("\xff\xd8\xff jpeg bytes");
  EXPECT_EQ(h.call("avatar_read").value(), url);
  EXPECT_EQ(h.call("avatar_pick").value(), url);  // cancelled: the current one
  EXPECT_TRUE(h.call("avatar_clear")->is_null());
  EXPECT_FALSE(fs::exists(h.config_dir() / "avatar.png"));
  EXPECT_TRUE(h.call("avatar_read")->is_null());
}

TEST(Avatar, DamagedOrUnknownPicturesLeaveTheFormerAvatar) {
  Harness h;
  write_file(h.config_dir() / "avatar.png", "former");
  // In order: a PNG signature with no valid picture behind it, PNG bytes under a JPEG name, a
  // missing file, and an extension outside the accepted list.
  for (auto [name, bytes] : {std::pair<std::string, std::string>{"bad.png", "\x89PNG\r\n\x1a\nbroken"},
                             {"png-as.jpg", png_bytes(gradient(4, 4))},
                             {"absent.png", ""},
                             {"pic.tiff", "II*\0"}}) {
    // Empty bytes mean the file is not created, so the pick meets a path that does not exist.
    if (!bytes.empty()) write_file(h.env.dir.path / name, bytes);
    auto r = pick(h, h.env.dir.path / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().rfind("unreadable image: ", 0), 0u) << r.error();
    // The stored avatar may be replaced only once the new picture has been decoded.
    EXPECT_EQ(read_file(h.config_dir() / "avatar.png"), "former");
  }
}
