/*
 * Keeps a project's notes and attachments in its data folder, and serves pictures reduced to
 * thumbnails. Notes pass through a text replacement in each direction: reading puts the
 * attachments folder's full path in front of the names, writing shortens it again, both with a
 * prefix made from the project's root. A pasted attachment has its name reduced to plain ASCII,
 * then goes to a newly created file whose full path is answered. Commands that write check that
 * the project folder is present before they make folders below it.
 */
#include "projects/attachments.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/commands.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "images/images.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/json_store.hpp"
#include "projects/command_bodies.hpp"
#include "projects/project_paths.hpp"

namespace pm {

namespace {

constexpr std::string_view kStoredPrefix = "attachments/";

// The notes commands name an unknown project in French.
Result<fs::path> notes_root(Store& store, const std::string& id) {
  auto p = find_project(store, id);
  if (!p) return unknown_project_in_french(id);
  return fs::path(p->path);
}

// One pass from left to right; text put in is not searched again. `from` must not be empty, or
// `start` would never advance and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    auto at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

std::string file_name_key(std::string_view name) {
  std::string out;
  // Counted per Unicode scalar value: a multi-byte character is one "-".
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      // "_" and the space are not kept: "my_file 1.png" gives "my-file-1.png".
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      out += keep ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // The lead byte tells how long the sequence should be; a stray continuation byte (0x80 to
    // 0xBF) falls to 1.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A malformed sequence counts one "-" per byte, as U+FFFD would.
    std::size_t k = 1;
    while (k < len && i + k < name.size() && (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80) ++k;
    // A whole sequence is skipped at once. A broken one advances a single byte, so the next byte
    // is judged afresh: E2 82 followed by "a" gives "--a".
    i += k == len ? len : 1;
    out += '-';
  }
  return out;
}

std::string attachments_prefix(const fs::path& root) {
  return lossy_utf8((root / kDataFolderName / "attachments").string()) + "/";
}

std::string notes_to_page(std::string_view stored, std::string_view prefix) {
  return replace_all(stored, kStoredPrefix, prefix);
}

std::string notes_to_disk(std::string_view page, std::string_view prefix) {
  // The inner call shortens full paths to "attachments/"; the outer one then turns a link written
  // with a backslash, "attachments\a.png", into "attachments/a.png", the form that notes_to_page
  // looks for.
  return replace_all(replace_all(page, prefix, kStoredPrefix), "attachments\\", kStoredPrefix);
}

Result<fs::path> write_new_attachment(const fs::path& folder, std::int64_t ms, const std::string& key,
                                      std::string_view bytes) {
  // Exclusive: two pastes of "image.png" in one millisecond must not share a file.
  auto created = create_new_file(
      [&](int attempt) {
        // Attempt 0 leaves the number out. With ms 1700 and key "a.png" the names tried are
        // "1700-a.png", then "1700-2-a.png", then "1700-3-a.png".
        int n = attempt + 1;
        return folder / (std::to_string(ms) + "-" + (n == 1 ? "" : std::to_string(n) + "-") + key);
      },
      10000, 0644);
  if (!created.ok()) return Err("cannot write: " + created.error());
  auto written = write_all(created->file, bytes);
  // Closed whether or not the write worked, and its result counts too, since a late write error
  // may show up only at close. When both fail, the write's error is the one reported. Either
  // failure removes the file, so that no partial attachment stays behind.
  auto closed = created->file.close();
  if (written.ok()) written = closed;
  if (!written.ok()) {
    (void)remove_file(created->path);
    return Err("cannot write: " + written.error());
  }
  return created->path;
}

std::uint32_t thumb_box(std::optional<std::uint32_t> max) {
  if (!max) return 300;
  // A request for 10 gives 64, one for 5000 gives 2400.
  return std::clamp<std::uint32_t>(*max, 64, 2400);
}

Result<std::string> make_thumbnail(const fs::path& path, std::uint32_t box) {
  auto ext = picture_extension(path);
  // The extension alone chooses the decoder; a picture saved under another format's extension is
  // not detected here.
  auto format = ext ? format_for_extension(*ext) : std::nullopt;
  if (!format) return Err("not an image");
  auto img = decode_picture_file(path, *format, box);
  if (!img.ok()) return Err("unreadable image: " + img.error());
  auto png = encode_png(fit_picture(*img, box));
  if (!png.ok()) return Err("cannot encode: " + png.error());
  return png_data_url(*png);
}

Result<std::string> read_notes(Store& store, const std::string& id) {
  auto root = TRY(notes_root(store, id));
  fs::path file = root / kDataFolderName / "notes.md";
  // The notes feed the agent's brief: a link must not hand it a file from elsewhere.
  if (auto inside = confined(root, file); !inside.ok()) return Err("lecture des notes impossible : " + inside.error());
  std::error_code ec;
  // Follows links, so a link to a folder is caught by the folder test below.
  auto st = fs::status(file, ec);
  if (!fs::exists(st)) return std::string();
  if (fs::is_directory(st)) return Err(std::string("lecture des notes impossible : ") + std::strerror(EISDIR));
  auto read = read_whole_file(file);
  // Unreadable means a failed read or bytes that are not UTF-8. The result of the copy is ignored
  // because nothing is overwritten here; write_notes_command, which does replace the file, stops
  // when its copy fails.
  if (!read.ok() || !is_valid_utf8(*read)) (void)keep_unreadable_text(file);
  if (!read.ok()) return Err("lecture des notes impossible : " + read.error());
  std::string text = read.release_value();
  if (!is_valid_utf8(text)) return Err("lecture des notes impossible : stream did not contain valid UTF-8");
  return notes_to_page(text, attachments_prefix(root));
}

Result<ojson> read_notes_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("id"));
  return ojson(TRY(read_notes(*store, id)));
}

Result<ojson> write_notes_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("id"));
  auto content = TRY(a.str("content"));
  auto root = TRY(notes_root(*store, id));
  std::string text = notes_to_disk(content, attachments_prefix(root));
  fs::path folder = root / kDataFolderName;
  // Checked before the folders are made, so a missing project folder ends the command with nothing
  // created.
  TRY(project_folder_present(root));
  std::error_code ec;
  make_folders_below(root, folder, ec);
  if (ec) return Err("cannot create " + folder.string() + ": " + ec.message());
  // Notes that could not be read are kept aside before new ones replace them.
  if (auto kept = keep_unreadable_text(folder / "notes.md"); !kept.ok())
    return Err("cannot write the notes: " + kept.error());
  auto w = write_atomic(folder / "notes.md", text);
  if (!w.ok()) return Err("cannot write the notes: " + w.error());
  return ojson(nullptr);
}

Result<ojson> attachment_write_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto name = TRY(a.str("name"));
  auto bytes = TRY(a.bytes("bytes"));
  // Refused before any folder or file is made.
  if (bytes.empty()) return Err("empty attachment");
  fs::path folder = TRY(project_data_file(*store, id, "attachments"));
  fs::path root = TRY(project_root(*store, id));
  TRY(project_folder_present(root));
  std::error_code ec;
  make_folders_below(root, folder, ec);
  if (ec) return Err("cannot create: " + ec.message());
  std::string key = file_name_key(name);
  auto first = key.find_first_not_of('-');
  // Trims "-" at both ends: "été" becomes "-t-", then "t". A name made only of such characters,
  // "日本" for instance, leaves an empty key and the file is called "<ms>-".
  key = first == std::string::npos ? "" : key.substr(first, key.find_last_not_of('-') - first + 1);
  auto path = TRY(write_new_attachment(folder, now_ms(), key, bytes));
  return ojson(lossy_utf8(path.string()));
}

Result<ojson> pick_files_command(Args& a) {
  auto app = a.app();
  auto files = run_blocking([&]() -> std::vector<std::string> {
    std::vector<std::string> out;
    Dialogs* d = app->dialogs();
    // Without dialogs the answer is an empty list, not an error.
    if (!d) return out;
    for (const auto& f : d->pick_files("Attach files", std::nullopt, true))
      if (f.is_absolute()) out.push_back(lossy_utf8(f.string()));
    return out;
  });
  ojson out = ojson::array();
  // An interrupted wait also gives the empty list, so the page has one case to handle for "nothing
  // chosen".
  if (files.ok())
    for (const auto& f : *files) out.push_back(f);
  return out;
}

Result<ojson> file_thumb_command(Args& a) {
  auto path = TRY(a.str("path"));
  auto max = TRY(a.opt_u32("max"));
  // The extension is checked before anything touches the file.
  auto ext = picture_extension(path);
  if (!ext || !format_for_extension(*ext)) return Err("not an image");
  // From here on the size lies between 64 and 2400, whatever the page asked for.
  auto box = thumb_box(max);
  auto url = TRY(blocking("thumbnail interrupted: ", [&] { return make_thumbnail(path, box); }));
  return ojson(url);
}

}  // namespace pm
