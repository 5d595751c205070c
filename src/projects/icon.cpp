/*
 * Picks the picture shown for a project and turns it into a data URL, and replaces or removes the
 * project's custom icon. project_icon_info tries relative paths in order of preference and takes
 * the first that yields a URL. The commands turn a project id into a folder, then do their file
 * work inside blocking and answer with the freshly read icon. Picking and clearing hold the same
 * lock per data folder; reading takes none.
 */
#include "projects/icon.hpp"

#include <atomic>

#include "core/commands.hpp"
#include "core/keyed_lock.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "images/images.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "projects/command_bodies.hpp"

namespace pm {

const char* const kShellProjectFolder = "src-tauri";

namespace {

// The order is the preference when several are present. Clearing removes exactly these names, so
// an extension accepted by the pick command must appear here, or its file would be neither found
// nor removed.
constexpr const char* kCustomNames[] = {"icon.svg", "icon.png", "icon.ico", "icon.jpg"};

// Picks of one project are serialised: each replaces the whole set of custom icon files.
KeyedLock g_icon_folders;
// Shared by all projects, so two copies made at the same time in this process ask for different
// temporary names.
std::atomic<std::uint64_t> g_temp_counter{0};

// Paths relative to the project root, best first: custom icons, then the desktop shell's icon,
// then the usual web locations. Moving an entry changes which icon existing projects show.
std::vector<std::string> candidates() {
  std::vector<std::string> c;
  for (const char* n : kCustomNames) c.push_back(std::string(kDataFolderName) + "/" + n);
  c.push_back(std::string(kShellProjectFolder) + "/icons/128x128.png");
  for (const char* n :
       {"public/favicon.svg", "public/logo.svg", "public/icon.svg", "public/favicon.png", "public/icon.png",
        "public/apple-touch-icon.png", "public/favicon.ico", "static/favicon.svg", "static/favicon.png",
        "static/favicon.ico", "favicon.ico", "favicon.png", "logo.svg", "src/assets/logo.svg"})
    c.push_back(n);
  return c;
}

std::optional<std::string> read_all(const fs::path& p) {
  auto r = read_whole_file(p);
  if (!r.ok()) return std::nullopt;
  return r.release_value();
}

// Nothing means "try the next candidate", whatever the cause: absent, empty, too large, of another
// type or undecodable. A file of exactly 1048576 bytes still passes.
std::optional<std::string> candidate_url(const fs::path& file) {
  auto info = file_info(file);
  if (!info.ok() || info->kind != FileKind::Regular) return std::nullopt;
  if (info->size == 0 || info->size > kIconMaxBytes) return std::nullopt;
  auto ext = picture_extension(file);
  if (!ext) return std::nullopt;
  // These two are embedded byte for byte; the raster formats below are decoded, fitted to the 96
  // box and sent as PNG.
  if (*ext == "svg" || *ext == "ico") {
    auto bytes = read_all(file);
    if (!bytes) return std::nullopt;
    return std::string("data:") + (*ext == "svg" ? "image/svg+xml" : "image/x-icon") + ";base64," +
           base64_encode(*bytes);
  }
  // Comes before the dereference of format_for_extension, which is thus asked only about these
  // three extensions.
  if (*ext != "png" && *ext != "jpg" && *ext != "jpeg") return std::nullopt;
  auto img = decode_picture_file(file, *format_for_extension(*ext), kIconBox);
  if (!img.ok()) return std::nullopt;
  auto png = encode_png(fit_picture(*img, kIconBox));
  if (!png.ok()) return std::nullopt;
  return png_data_url(*png);
}

ojson default_info() { return ojson{{"src", nullptr}, {"custom", false}}; }

// Copies `from` to a new temporary file in `folder`; the caller renames it into place.
Result<fs::path> copy_to_temp(const fs::path& from, const fs::path& folder) {
  // Opened before the temporary file is created, so an unreadable source leaves nothing to remove.
  FileHandle in = TRY(open_for_reading(from));
  // Named like the temporary files of atomic writes, with a counter of its own.
  auto created = TRY(
      create_new_file([&](int) { return folder / atomic_temp_name(folder / "icon", g_temp_counter++); }, 100, 0644));
  // The first failure among copy, sync and close is the one reported. The file is closed even
  // after a failed copy, and a close error counts too, since it can mean that data was not
  // written.
  auto copied = copy_contents(in, created.file);
  if (copied.ok()) copied = sync_file(created.file);
  auto closed = created.file.close();
  if (copied.ok()) copied = closed;
  if (!copied.ok()) {
    (void)remove_file(created.path);
    return copied.release_error();
  }
  return created.path;
}

}  // namespace

// The two members are found independently: a custom icon.svg of 2 MiB is too large to show, so src
// may come from favicon.ico while custom is still true.
ojson project_icon_info(const fs::path& root) {
  ojson info = default_info();
  for (const auto& c : candidates()) {
    if (auto url = candidate_url(root / c)) {
      info["src"] = *url;
      break;
    }
  }
  for (const char* n : kCustomNames) {
    std::error_code ec;
    if (fs::is_regular_file(root / kDataFolderName / n, ec)) {
      info["custom"] = true;
      break;
    }
  }
  return info;
}

// Takes no lock itself; the commands below hold the folder's lock around it. Results are dropped
// because most of these names are normally absent.
void clear_project_icons(const fs::path& root) {
  for (const char* n : kCustomNames) (void)remove_file(root / kDataFolderName / n);
}

Result<ojson> project_icon_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto p = find_project(*store, id);
  // An unknown project gets the empty answer, not an error.
  if (!p) return default_info();
  fs::path root = p->path;
  return blocking("reading the icon was interrupted: ", [&]() -> Result<ojson> { return project_icon_info(root); });
}

Result<ojson> project_pick_icon_command(Args& a) {
  auto app = a.app();
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto p = find_project(*store, id);
  if (!p) return default_info();
  fs::path root = p->path;
  return blocking("choosing the icon was interrupted: ", [&]() -> Result<ojson> {
    Dialogs* d = app->dialogs();
    std::vector<fs::path> picked;
    if (d) picked = d->pick_files("Choose an icon", FileFilter{"Images", {"svg", "png", "ico", "jpg", "jpeg"}}, false);
    // A cancelled dialog, or an application without dialogs, changes nothing and returns the
    // present icon.
    if (picked.empty() || !picked.front().is_absolute()) return project_icon_info(root);
    const fs::path& chosen = picked.front();
    auto ext = picture_extension(chosen).value_or("");
    // Stored under the one spelling that kCustomNames knows.
    if (ext == "jpeg") ext = "jpg";
    if (ext != "svg" && ext != "png" && ext != "ico" && ext != "jpg") return Err("unsupported image format");
    fs::path folder = root / kDataFolderName;
    TRY(project_folder_present(root));
    std::error_code ec;
    make_folders_below(root, folder, ec);
    if (ec) return Err("cannot create: " + ec.message());
    // Taken after the dialog has closed, so a user who is still choosing holds up nobody. The key
    // must be the same text as in the clear command.
    auto lock = g_icon_folders.lock(folder.string());
    // The copy comes first: a failed one leaves the former icon in place.
    auto tmp = copy_to_temp(chosen, folder);
    if (!tmp.ok()) return Err("cannot copy: " + tmp.error());
    // Before the rename, since afterwards it would delete the new file too. It is needed even when
    // the extension differs: a former icon.svg would outrank a newly picked icon.png.
    clear_project_icons(root);
    if (auto moved = rename_file(*tmp, folder / ("icon." + ext)); !moved.ok()) {
      (void)remove_file(*tmp);
      return Err("cannot copy: " + moved.error());
    }
    return project_icon_info(root);
  });
}

Result<ojson> project_clear_icon_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto p = find_project(*store, id);
  if (!p) return default_info();
  fs::path root = p->path;
  return blocking("removing the icon was interrupted: ", [&]() -> Result<ojson> {
    auto lock = g_icon_folders.lock((root / kDataFolderName).string());
    clear_project_icons(root);
    return project_icon_info(root);
  });
}

}  // namespace pm
