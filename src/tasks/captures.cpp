/*
 * Keeps a project's captures as sections of captures.md and looks after the pictures they name.
 * New sections are appended, while a deletion rewrites the whole file; both hold the project's
 * capture lock. Writer and reader form a pair: one-line values are folded and text lines that look
 * like structure are escaped, so that parsing gives back what was stored. A picture is removed
 * only after a check that no remaining capture and no task names it. The command functions at the
 * end unpack arguments and pass them to these operations.
 */
#include "tasks/captures.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/commands.hpp"
#include "core/keyed_lock.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "images/images.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "projects/project_paths.hpp"
#include "tasks/command_bodies.hpp"
#include "tasks/task.hpp"

namespace pm {

namespace {

// These prefixes are the file format: changing one would make lines already on disk read as plain
// text.
constexpr std::string_view kContext = "<!-- contexte -->";
constexpr std::string_view kTask = "<!-- but -->";
constexpr std::string_view kMarker = "<!-- repere -->";
constexpr std::string_view kShot = "![](";
constexpr const char* kDot = " \xC2\xB7 ";  // " · "

// Serialises appends and rewrites of one project's captures.md.
KeyedLock g_capture_locks;

// A section's lines; an empty piece still has its (empty) stamp line.
std::vector<std::string_view> section_lines(std::string_view piece) {
  auto lines = split_lines(piece);
  if (lines.empty()) lines.push_back({});
  return lines;
}

// The pieces after each "\n## "; the first (before any) is not a capture.
std::vector<std::string_view> cut_sections(std::string_view text, std::string_view* head = nullptr) {
  // The match needs the line break before "## ", which is why capture_section starts with one.
  // Without any section, `head` receives the whole text.
  std::vector<std::string_view> out;
  auto at = text.find("\n## ");
  if (head) *head = text.substr(0, at);
  while (at != std::string_view::npos) {
    // Pieces start after the four characters of the separator, so whoever joins them again must
    // put it back, as capture_delete does.
    auto start = at + 4;
    at = text.find("\n## ", start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
  }
  return out;
}

// Must list the same prefixes that parse_section tests, or a text line could be written without an
// escape and read back as a marker.
bool is_marker(std::string_view trimmed) {
  return starts_with(trimmed, kContext) || starts_with(trimmed, kTask) || starts_with(trimmed, kMarker) ||
         starts_with(trimmed, kShot);
}

// A text line the reader would take for a section head or a marker line.
bool reads_as_structure(std::string_view line) { return starts_with(line, "## ") || is_marker(trim(line)); }

// Such a line, and one already escaped that way, gets one more leading "\"; the reader removes one.
bool escaped_form(std::string_view line) {
  // Leading backslashes are skipped for the test, so "## x" and "\## x" both need one more, while
  // "\x" is left alone. Without this, a text that really began with "\## " would lose its
  // backslash when read.
  std::size_t k = 0;
  while (k < line.size() && line[k] == '\\') ++k;
  return reads_as_structure(line.substr(k));
}

// Lines are cut at LF only and written whole: the reader drops one CR before each LF, so a
// writer that dropped it too would lose a second one.
std::string escape_text(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view bare = line;
    // The CR is set aside only for the test; the line itself is written with it.
    if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
    if (escaped_form(bare)) out += '\\';
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// Expects a line that starts with kShot: "![](captures/a.png)" gives "captures/a.png".
std::string shot_path_of(std::string_view trimmed) {
  std::string_view rest = trimmed.substr(kShot.size());
  while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
  return std::string(rest);
}

Capture parse_section(std::string_view piece) {
  Capture c;
  auto lines = section_lines(piece);
  c.stamp = trim(lines[0]);
  std::string text;
  bool any = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string t = trim(line);
    if (starts_with(t, kContext)) {
      c.context = trim(std::string_view(t).substr(kContext.size()));
    } else if (starts_with(t, kTask)) {
      c.task = trim(std::string_view(t).substr(kTask.size()));
    } else if (starts_with(t, kMarker)) {
      // The value may end with comment closers, and every trailing one is dropped.
      std::string d = trim(std::string_view(t).substr(kMarker.size()));
      while (ends_with(d, "-->")) d.resize(d.size() - 3);
      c.data = trim(d);
    } else if (starts_with(t, kShot)) {
      c.shot = shot_path_of(t);
    } else {
      // Undoes exactly one escape. A backslash in front of ordinary text was the user's own and
      // stays.
      if (line.starts_with('\\') && escaped_form(line)) line.remove_prefix(1);
      if (any) text += '\n';
      text += line;
      any = true;
    }
  }
  c.text = trim(text);
  return c;
}

struct Located {
  fs::path data;  // the project's .pellow-marsk folder
  fs::path file;  // captures.md in it
};

Result<Located> locate(Store& store, const std::string& project_id) {
  fs::path file = TRY(project_data_file(store, project_id, "captures.md"));
  return Located{file.parent_path(), file};
}

// The file's text; nothing when it is missing.
Result<std::optional<std::string>> read_captures_file(const fs::path& file) {
  std::error_code ec;
  // Only a path that is truly absent counts as missing. A dangling link goes on to the read and
  // comes back as an error, not as an empty list.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return std::optional<std::string>();
  auto read = read_whole_file(file);
  if (!read.ok()) return Err("cannot read: " + read.error());
  if (!is_valid_utf8(*read)) return Err("cannot read: stream did not contain valid UTF-8");
  return std::optional<std::string>(read.release_value());
}

// Limits what capture_delete may remove: the path comes from the file's text, so one outside
// captures/ or containing ".." is left alone.
bool removable_shot(const std::string& path) {
  return path.size() >= 9 && starts_with(path, "captures/") && path.find("..") == std::string::npos;
}

constexpr MemberWords kCaptureWords{.not_text = "invalid type: {value}, expected a string"};

}  // namespace

Result<CaptureInput> capture_input_from_json(const json& v) {
  if (!v.is_object()) return Err("invalid type: " + describe_json(v) + ", expected struct CaptureInput");
  CaptureInput c;
  c.text = TRY(string_member(v, "text", true, kCaptureWords));
  c.url = TRY(string_member(v, "url", false, kCaptureWords));
  c.service = TRY(string_member(v, "service", false, kCaptureWords));
  c.spot = TRY(string_member(v, "spot", false, kCaptureWords));
  c.data = TRY(string_member(v, "data", false, kCaptureWords));
  c.shot = TRY(string_member(v, "shot", false, kCaptureWords));
  c.task = TRY(string_member(v, "task", false, kCaptureWords));
  return c;
}

ojson capture_to_json(const Capture& c) {
  ojson o = ojson::object();
  o["stamp"] = c.stamp;
  o["context"] = c.context;
  o["text"] = c.text;
  o["shot"] = c.shot;
  o["task"] = c.task;
  o["data"] = c.data;
  return o;
}

// Builds the section in the order head, context, task, data, picture, text, leaving out the lines
// whose value is empty.
std::string capture_section(const CaptureInput& c, const std::string& stamp) {
  // Every one-line value has its line breaks folded: a "\n## " inside one would open a section.
  std::string s = "\n## " + fold_line_breaks(stamp) + "\n";
  // The service is only a prefix on this line: without a url or a spot it is not stored.
  if (!c.url.empty() || !c.spot.empty()) {
    s += std::string(kContext) + " ";
    if (!c.service.empty()) s += fold_line_breaks(c.service) + kDot;
    s += fold_line_breaks(c.url);
    if (!c.spot.empty()) s += kDot + trim(fold_line_breaks(c.spot));
    s += "\n";
  }
  if (!c.task.empty()) s += std::string(kTask) + " " + trim(fold_line_breaks(c.task)) + "\n";
  if (!c.data.empty()) s += std::string(kMarker) + " " + fold_line_breaks(c.data) + "\n";
  if (!c.shot.empty()) s += "\n![](" + fold_line_breaks(c.shot) + ")\n";
  // Trimmed here because the reader trims too, and escaped last so that no text line can open a
  // section.
  s += "\n" + escape_text(trim(c.text)) + "\n";
  return s;
}

std::vector<Capture> parse_captures(std::string_view text) {
  std::vector<Capture> out;
  for (auto piece : cut_sections(text)) out.push_back(parse_section(piece));
  return out;
}

// Sections are appended, so walking them backwards puts the latest first. Captures without text
// are left out, and a missing file gives an empty list.
Result<std::vector<Capture>> captures_list(Store& store, const std::string& project_id) {
  auto at = TRY(locate(store, project_id));
  auto text = TRY(read_captures_file(at.file));
  std::vector<Capture> out;
  if (!text) return out;
  auto all = parse_captures(*text);
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (!it->text.empty()) out.push_back(std::move(*it));
  return out;
}

// Returns the stamp as stored, which may differ from the one given; a later deletion has to use
// the returned one.
Result<std::string> capture_create(Store& store, const std::string& project_id, const CaptureInput& c,
                                   const std::string& stamp) {
  if (trim(c.text).empty()) return Err("capture vide");
  auto at = TRY(locate(store, project_id));
  fs::path root = at.data.parent_path();
  // An error here stops the call before any folder is made.
  TRY(project_folder_present(root));
  std::error_code ec;
  make_folders_below(root, at.data, ec);
  if (ec) return Err("cannot create: " + ec.message());

  // Held from reading the taken stamps until the append is done; otherwise two captures could
  // choose the same stamp.
  auto lock = g_capture_locks.lock(project_id);
  // A stamp already heading a section gets " (2)", " (3)"…: deleting by stamp must name one remark.
  std::set<std::string> taken;
  if (auto existing = read_whole_file(at.file); existing.ok())
    for (const auto& cap : parse_captures(*existing)) taken.insert(cap.stamp);
  std::string base = fold_line_breaks(stamp);
  std::string stored = base;
  // The parser trims stamps, so the comparison does too. If "10:00" is used twice already, `taken`
  // holds "10:00" and "10:00 (2)", and the third is stored as "10:00 (3)".
  for (int n = 2; taken.count(trim(stored)); ++n) stored = base + " (" + std::to_string(n) + ")";

  std::string section = capture_section(c, stored);
  // Append mode creates a missing file and leaves the existing sections untouched.
  std::FILE* f = std::fopen(at.file.c_str(), "ab");
  if (!f) return Err(std::string("cannot open: ") + std::strerror(errno));
  bool ok = std::fwrite(section.data(), 1, section.size(), f) == section.size();
  // Saved at once, because fclose may change errno.
  int err = errno;
  // Buffered bytes may reach the disk only on closing, so a full disk can show up here first. An
  // earlier write error keeps its own message.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return Err(std::string("cannot write: ") + std::strerror(err));
  return stored;
}

// Rebuilds the file without the first section whose stamp matches, copying the head and the other
// sections unchanged. Its pictures are dealt with afterwards.
Result<void> capture_delete(Store& store, const std::string& project_id, const std::string& stamp) {
  auto at = TRY(locate(store, project_id));
  auto lock = g_capture_locks.lock(project_id);
  auto read = read_captures_file(at.file);
  if (!read.ok()) return read.release_error();
  // Unlike listing, deleting from a missing file is an error.
  if (!*read) return Err("cannot read: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  const std::string& text = **read;

  std::string_view head;
  auto pieces = cut_sections(text, &head);
  std::string kept(head);
  std::string wanted = trim(stamp);
  std::optional<std::string_view> removed;
  for (auto piece : pieces) {
    if (!removed && trim(section_lines(piece)[0]) == wanted) {
      removed = piece;
      continue;
    }
    kept += "\n## ";
    kept += piece;
  }
  if (!removed) return Err("capture introuvable");
  auto w = write_atomic(at.file, kept);
  if (!w.ok()) return Err("cannot write: " + w.error());

  // Only once the rewrite stands, and only shots nothing else names.
  std::set<std::string> named;
  for (const auto& cap : parse_captures(kept))
    if (!cap.shot.empty()) named.insert(cap.shot);
  lock.unlock();
  for (const auto& t : list_tasks(store, project_id))
    if (!t.shot.empty()) named.insert(t.shot);
  // Goes through the raw lines, since a parsed Capture keeps only the last picture of its section.
  for (auto line : section_lines(*removed)) {
    std::string t = trim(line);
    if (!starts_with(t, kShot)) continue;
    std::string path = shot_path_of(t);
    if (!removable_shot(path) || named.count(path)) continue;
    std::error_code ec;
    // The error is ignored: the capture is already gone, and a picture that can't be removed
    // doesn't turn that into a failure.
    fs::remove(at.data / path, ec);
  }
  return {};
}

// Accepts only a PNG directly inside captures/: "captures/a.png" passes, "captures/x/a.png"
// doesn't.
bool shot_file_name(const std::string& path) {
  if (!starts_with(path, "captures/") || !ends_with(path, ".png")) return false;
  std::string_view name = std::string_view(path).substr(9);
  return name.find_first_of("/\\") == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// Succeeds without removing anything when a capture or a task still names the picture. The lock is
// held through the removal, so capture_create can't append a section naming it in between.
Result<void> capture_shot_discard(Store& store, const std::string& project_id, const std::string& path) {
  if (!shot_file_name(path)) return Err("path refused");
  auto at = TRY(locate(store, project_id));
  auto lock = g_capture_locks.lock(project_id);
  // A file that can't be read might name the shot: it stays.
  auto text = TRY(read_captures_file(at.file));
  if (text)
    for (const auto& cap : parse_captures(*text))
      if (cap.shot == path) return {};
  for (const auto& t : list_tasks(store, project_id))
    if (t.shot == path) return {};
  std::error_code ec;
  fs::remove(at.data / path, ec);
  return {};
}

// Fits the picture into 360 by 240 with its proportions kept: 1920x1080 has ratios 0.1875 and
// 0.222, the smaller wins, and the result is 360x203. A smaller picture is enlarged. Both sides
// must be above zero.
std::pair<std::uint32_t, std::uint32_t> shot_thumb_size(std::uint32_t w, std::uint32_t h) {
  double ratio = std::min(360.0 / w, 240.0 / h);
  auto side = [&](std::uint32_t v) {
    double r = std::round(v * ratio);
    // A very long, thin picture would round to nothing: 10000x10 scales to a height of 0.36, which
    // becomes 1.
    return r < 1 ? 1u : static_cast<std::uint32_t>(r);
  };
  return {side(w), side(h)};
}

Result<std::string> shot_thumbnail(const fs::path& file) {
  auto ext = picture_extension(file);
  auto format = ext ? format_for_extension(*ext) : std::nullopt;
  // An extension that is missing or not recognised is tried as PNG.
  auto img = decode_picture_file(file, format.value_or(PictureFormat::Png));
  if (!img.ok()) return Err("unreadable image: " + img.error());
  // Must come before shot_thumb_size, which divides by both sides.
  if (img->width == 0 || img->height == 0) return Err("unreadable image: empty picture");
  auto [w, h] = shot_thumb_size(img->width, img->height);
  auto png = encode_png(resize_area(*img, w, h));
  if (!png.ok()) return Err("cannot encode: " + png.error());
  return png_data_url(*png);
}

Result<ojson> capture_create_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto capture = TRY(a.record<CaptureInput>("capture", capture_input_from_json));
  auto stamp = TRY(a.str("stamp"));
  // Hands the stored stamp back to the page, suffix included.
  return ojson(TRY(capture_create(*store, id, capture, stamp)));
}

Result<ojson> captures_list_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  ojson out = ojson::array();
  for (const auto& c : TRY(captures_list(*store, id))) out.push_back(capture_to_json(c));
  return out;
}

Result<ojson> capture_delete_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto stamp = TRY(a.str("stamp"));
  TRY(capture_delete(*store, id, stamp));
  return ojson(nullptr);
}

Result<ojson> capture_shot_discard_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto path = TRY(a.str("path"));
  TRY(capture_shot_discard(*store, id, path));
  return ojson(nullptr);
}

Result<ojson> capture_shot_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto path = TRY(a.str("path"));
  if (!starts_with(path, "captures/") || path.find("..") != std::string::npos) return Err("path refused");
  fs::path file = TRY(project_data_file(*store, id, path));
  // Decoding and resizing run as a blocking job, and `file` is copied into it.
  return ojson(TRY(blocking("vignette interrompue : ", [file] { return shot_thumbnail(file); })));
}

}  // namespace pm
