#pragma once
// Unicode text rules: white space, lower-casing and character counts follow Unicode (ICU).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pm {

// Removes Unicode white space at both ends.
std::string trim(std::string_view s);
// Full Unicode lower-case mapping (final sigma included), locale-independent.
std::string to_lower(std::string_view s);
// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);
// The first n scalar values.
std::string take_chars(std::string_view s, std::size_t n);
bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// What becomes of a CR that ends the text's last line when no LF follows it.
enum class FinalCr { Drop, Keep };
// The lines of `text`, cut at each LF: a CR ending a line goes with it, so CRLF text reads as
// LF text (the last line's CR too, unless `final_cr` keeps it); a lone CR elsewhere stays. A
// final LF closes the last line rather than opening an empty one: "" has no lines, "\n" one
// empty line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text, FinalCr final_cr = FinalCr::Drop);
// ASCII letters and digits kept, every other character one "-" (names for ids and locks).
std::string dash_key(std::string_view text);

}  // namespace pm
