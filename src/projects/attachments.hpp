#pragma once
// Notes (`.pellow-marsk/notes.md`) with their attachment links, attachments, the multi-file
// picker and picture thumbnails. On disk links read "attachments/<name>"; the page sees the
// attachments folder's full path, which is also what `attachment_write` answers.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "projects/projects.hpp"

namespace pm {

// Each character that is not an ASCII letter, digit, "-" or "." becomes one "-".
std::string file_name_key(std::string_view name);
// The attachments folder's full path followed by "/".
std::string attachments_prefix(const fs::path& root);
std::string notes_to_page(std::string_view stored, std::string_view prefix);
std::string notes_to_disk(std::string_view page, std::string_view prefix);
// The `read_notes` command: notes.md as the page sees it; empty when missing.
Result<std::string> read_notes(Store& store, const std::string& project_id);
// Writes the bytes to a new file "<ms>-<key>" in `folder`, never over an existing one: on a clash
// the name becomes "<ms>-<n>-<key>" with n = 2, 3, …
Result<fs::path> write_new_attachment(const fs::path& folder, std::int64_t ms, const std::string& key,
                                      std::string_view bytes);
// The box of `file_thumb`: 300 when absent, else clamped to 64…2400.
std::uint32_t thumb_box(std::optional<std::uint32_t> max);
// A PNG data URL of the picture at `path` fitted inside `box`.
Result<std::string> make_thumbnail(const fs::path& path, std::uint32_t box);

}  // namespace pm
