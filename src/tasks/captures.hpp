#pragma once
// Captures: the user's remarks, often spoken while pointing at a previewed page, kept as
// sections of `.pellow-marsk/captures.md`, with their screen shots under `captures/`.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace pm {

struct Store;

struct CaptureInput {
  std::string text, url, service, spot, data, shot, task;
};
Result<CaptureInput> capture_input_from_json(const json& v);

struct Capture {
  std::string stamp, context, text, shot, task, data;
};
ojson capture_to_json(const Capture& c);

// The section `capture_create` appends for this capture under `stamp`.
std::string capture_section(const CaptureInput& c, const std::string& stamp);
// Every section of the text in file order, those without text included.
std::vector<Capture> parse_captures(std::string_view text);

// Newest first, sections without text left out; a missing file gives the empty list.
Result<std::vector<Capture>> captures_list(Store& store, const std::string& project_id);
// Appends the capture; answers the stamp it was stored under ("<stamp> (2)"… when taken).
Result<std::string> capture_create(Store& store, const std::string& project_id, const CaptureInput& c,
                                   const std::string& stamp);
Result<void> capture_delete(Store& store, const std::string& project_id, const std::string& stamp);
// Whether `path` names a shot file of the captures folder itself: "captures/<name>.png".
bool shot_file_name(const std::string& path);
// Removes the shot of a remark that stored nothing, unless a capture or a task names it.
Result<void> capture_shot_discard(Store& store, const std::string& project_id, const std::string& path);

// The size of a w×h shot's thumbnail: fitted to 360×240, proportions kept, rounded, at least 1.
std::pair<std::uint32_t, std::uint32_t> shot_thumb_size(std::uint32_t w, std::uint32_t h);
// "data:image/png;base64,…" of the shot's thumbnail.
Result<std::string> shot_thumbnail(const fs::path& file);

}  // namespace pm
