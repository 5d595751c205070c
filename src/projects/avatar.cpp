/*
 * Stores, reads and removes the single avatar picture. Picking one decodes the chosen file, crops
 * it to a square, shrinks it and replaces the stored PNG, then answers through the same read as
 * the plain read command, so the page gets what is really on disk.
 */
#include "projects/avatar.hpp"

#include "core/commands.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "images/images.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "projects/command_bodies.hpp"

namespace pm {

// Also makes the configuration folder. A failure to do so is not reported here; it shows when the
// file is then read or written.
std::optional<fs::path> avatar_path(const App& app) {
  auto folder = app.app_config_folder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  return *folder / "avatar.png";
}

ojson avatar_read(const App& app) {
  auto path = avatar_path(app);
  if (!path) return nullptr;
  auto bytes = read_whole_file(*path);
  // No avatar yet and an unreadable one look the same to the page: null.
  if (!bytes.ok()) return nullptr;
  return png_data_url(*bytes);
}

Result<ojson> avatar_read_command(Args& a) { return avatar_read(*a.app()); }

Result<ojson> avatar_clear_command(Args& a) {
  auto path = avatar_path(*a.app());
  if (!path) return ojson(nullptr);
  auto removed = remove_file(*path);
  if (!removed.ok()) return Err("cannot remove: " + removed.error());
  return ojson(nullptr);
}

Result<ojson> avatar_pick_command(Args& a) {
  auto app = a.app();
  return blocking("choosing the picture was interrupted: ", [&]() -> Result<ojson> {
    Dialogs* d = app->dialogs();
    std::vector<fs::path> picked;
    if (d)
      picked =
          d->pick_files("Choose a picture", FileFilter{"Images", {"png", "jpg", "jpeg", "webp", "gif", "bmp"}}, false);
    // No dialog, no choice or a relative path leaves the avatar alone and answers the current one.
    if (picked.empty() || !picked.front().is_absolute()) return avatar_read(*app);
    const fs::path& chosen = picked.front();
    auto ext = picture_extension(chosen);
    auto format = ext ? format_for_extension(*ext) : std::nullopt;
    if (!format) return Err("unreadable image: unsupported image format");
    auto img = decode_picture_file(chosen, *format);
    if (!img.ok()) return Err("unreadable image: " + img.error());
    // The crop comes before the resize so that the picture is not distorted: 400×300 is cut to
    // 300×300, then fitted to 128.
    Image square = crop_centre_square(*img);
    auto path = avatar_path(*app);
    if (!path) return Err("config folder not found");
    auto png = encode_png(fit_picture(square, kAvatarSide));
    if (!png.ok()) return Err("cannot write: " + png.error());
    // Encoded first and written atomically: a failure leaves the former avatar whole.
    auto w = write_atomic(*path, *png);
    if (!w.ok()) return Err("cannot write: " + w.error());
    return avatar_read(*app);
  });
}

}  // namespace pm
