#pragma once
// The inline scripts of an HTML document (the `<script>` elements without a `src` attribute),
// whose hashes the page's security policy lists. A plain scan rather than <regex>: libstdc++'s
// regex trips a false maybe-uninitialized warning in sanitizer builds, and it is slow.

#include <string>
#include <string_view>
#include <vector>

namespace pm {

namespace inline_scripts_detail {

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// The first place at or after `from` where `needle` (lower case) starts, ignoring case.
inline std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}
// A `src` attribute: the name after a space (so not `data-src`), then optional spaces and "=".
inline bool has_src(std::string_view attrs) {
  for (std::size_t at = find_nocase(attrs, "src", 0); at != std::string_view::npos;
       at = find_nocase(attrs, "src", at + 1)) {
    if (at > 0 && !space(attrs[at - 1])) continue;
    std::size_t j = at + 3;
    while (j < attrs.size() && space(attrs[j])) ++j;
    if (j < attrs.size() && attrs[j] == '=') return true;
  }
  return false;
}

}  // namespace inline_scripts_detail

// Each inline script's text, in document order. A `<script` must end its word; its element runs
// to the first `>` and its text to the first `</script>` after that (any case).
inline std::vector<std::string> inline_scripts(std::string_view html) {
  using namespace inline_scripts_detail;
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    at = find_nocase(html, "<script", at);
    if (at == std::string_view::npos) break;
    std::size_t attrs_from = at + 7;
    if (attrs_from < html.size() && word_char(html[attrs_from])) {
      at = attrs_from;  // <scripts>, <script_x>: another element
      continue;
    }
    std::size_t close = html.find('>', attrs_from);
    if (close == std::string_view::npos) break;
    std::size_t end = find_nocase(html, "</script>", close + 1);
    if (end == std::string_view::npos) break;
    if (!has_src(html.substr(attrs_from, close - attrs_from)))
      out.emplace_back(html.substr(close + 1, end - close - 1));
    at = end + 9;
  }
  return out;
}

}  // namespace pm
