#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "core/text.hpp"

namespace pm {
namespace {

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f ", ""},
      {"  mot  ", "mot"},
      {"\xC2\xA0mot\xE3\x80\x80", "mot"},     // no-break space, ideographic space
      {" \xC2\x85 mot \xE2\x80\xA8", "mot"},  // next line, line separator
      {"\xC2\xA0 mot", "mot"},                // non-ASCII before ASCII space
      {"mot \xC2\xA0", "mot"},                // only the end is not ASCII
      {" été ", "été"},
      {"\x1Cmot\x1F", "\x1Cmot\x1F"},  // separators, not white space
      {" \xFF ", "\xFF"},              // an invalid byte stops the trim
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Trim, EveryAsciiCharacterAsIcuSeesIt) {
  for (int b = 1; b < 0x80; ++b) {
    std::string around = std::string(1, static_cast<char>(b)) + "x" + std::string(1, static_cast<char>(b));
    EXPECT_EQ(trim(around), u_isUWhiteSpace(b) ? "x" : around) << b;
  }
}

TEST(Utf8, ValidityAcrossAsciiRuns) {
  struct Case {
    std::string_view in;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"déjà vu — 🙂", true},
      {"ok \xC3", false},     // cut short at the end
      {"\x80 after", false},  // a lone continuation byte
      {"a\xC0\xAF"
       "b",
       false},  // an overlong form
      {"a\xED\xA0\x80"
       "b",
       false},                       // a surrogate
      {"a\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {std::string_view("nul\0inside", 11), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
}

TEST(SplitLines, LineEndsAndTheLastLine) {
  auto lines = [](std::string_view text, FinalCr final_cr) {
    std::string out;
    for (auto line : split_lines(text, final_cr)) out += "[" + std::string(line) + "]";
    return out;
  };
  struct Case {
    std::string_view in;
    const char* dropped;  // FinalCr::Drop, each line in brackets
    const char* kept;     // FinalCr::Keep
  };
  const Case cases[] = {
      {"", "", ""},
      {"\n", "[]", "[]"},
      {"a", "[a]", "[a]"},
      {"a\n", "[a]", "[a]"},  // no empty line after the last line feed
      {"a\n\n", "[a][]", "[a][]"},
      {"\n\nb", "[][][b]", "[][][b]"},
      {"a\r\nb\r\n", "[a][b]", "[a][b]"},
      {"a\r\nb\r", "[a][b]", "[a][b\r]"},
      {"\r", "[]", "[\r]"},
      {"a\rb\nc", "[a\rb][c]", "[a\rb][c]"},  // a lone CR ends no line
      {"a\r\r\n", "[a\r]", "[a\r]"},          // one CR per line end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines(c.in, FinalCr::Drop), c.dropped) << c.in;
    EXPECT_EQ(lines(c.in, FinalCr::Keep), c.kept) << c.in;
  }
}

}  // namespace
}  // namespace pm
