#pragma once
// Unicode text rules: white space, lower-casing and character counts follow Unicode (ICU).

#include <cstddef>
#include <string>
#include <string_view>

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
// ASCII letters and digits kept, every other character one "-" (names for ids and locks).
std::string dash_key(std::string_view text);

}  // namespace pm
