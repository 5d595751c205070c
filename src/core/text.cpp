#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace pm {
namespace {

// Decodes the next scalar value; -1 on an invalid sequence (i is still advanced).
UChar32 next(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

namespace {
// The white space among ASCII characters (tab to carriage return, space): the only ones a
// byte below 0x80 can be, so such bytes never need ICU.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string trim(std::string_view s) {
  // Most texts begin and end with ASCII: white space there is decided without decoding.
  std::size_t lo = 0, hi = s.size();
  while (lo < hi && static_cast<unsigned char>(s[lo]) < 0x80 && ascii_space(s[lo])) ++lo;
  while (hi > lo && static_cast<unsigned char>(s[hi - 1]) < 0x80 && ascii_space(s[hi - 1])) --hi;
  bool lo_done = lo == hi || static_cast<unsigned char>(s[lo]) < 0x80;
  bool hi_done = lo == hi || static_cast<unsigned char>(s[hi - 1]) < 0x80;
  if (lo_done && hi_done) return std::string(s.substr(lo, hi - lo));
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c = next(s, i);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = len;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(s.substr(start, end - start));
}

namespace {
bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
}  // namespace

std::string to_lower(std::string_view s) {
  // ASCII maps to ASCII under the full mapping too; most names never reach ICU.
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  int32_t i = 0, len = static_cast<int32_t>(s.size());
  while (i < len) {
    next(s, i);
    ++n;
  }
  return n;
}

std::string take_chars(std::string_view s, std::size_t n) {
  int32_t i = 0, len = static_cast<int32_t>(s.size());
  std::size_t k = 0;
  while (i < len && k < n) {
    next(s, i);
    ++k;
  }
  return std::string(s.substr(0, i));
}

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0, len = static_cast<int32_t>(s.size());
  while (i < len) {
    // ASCII runs need no decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (next(s, i) < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0, len = static_cast<int32_t>(s.size());
  while (i < len) {
    int32_t start = i;
    UChar32 c = next(s, i);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string_view> split_lines(std::string_view text, FinalCr final_cr) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    bool ended = lf != std::string_view::npos;
    std::string_view line = text.substr(0, lf);
    if ((ended || final_cr == FinalCr::Drop) && ends_with(line, "\r")) line.remove_suffix(1);
    lines.push_back(line);
    if (!ended) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string dash_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(c);
    else if ((c & 0xC0) != 0x80)
      out += '-';  // one "-" per character, not per byte
  }
  return out;
}

}  // namespace pm
