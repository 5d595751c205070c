/*
 * Checks JSON reading, writing and member access by comparing exact texts and error messages.
 * parse_strict, parse_strict_ordered and parse_lenient take a text and return a result, while
 * read_json drives a JsonHandler under a JsonRules. to_compact is held to the output of
 * nlohmann::json byte for byte, and string_member fetches one text from an object, with error
 * wording chosen by a MemberWords.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/json.hpp"

using namespace pm;

namespace {

// Folds value and error into one string, so a table row needs a single expected text.
std::string read(std::string_view text) {
  auto r = parse_strict(text);
  return r.ok() ? r->dump() : "ERR: " + r.error();
}

}  // namespace

TEST(StrictReader, ValuesAndErrorsWithTheirPlace) {
  // Forty keys make the repeat be found among many. The column can be worked out: the brace is 1,
  // k0 to k9 take 7 characters each and k10 to k39 take 8, so 1 + 70 + 240 = 311, and the closing
  // quote of the second "k3" is at 315.
  std::string many_keys = "{";
  for (int i = 0; i < 40; ++i) many_keys += "\"k" + std::to_string(i) + "\":0,";
  struct Case {
    std::string text;
    std::string answer;  // the value's compact form, or "ERR: " and the message
  } cases[] = {
      {" {\"b\": [1, -2, 2.5, true, null], \"a\": \"x\"} \r\n", R"({"a":"x","b":[1,-2,2.5,true,null]})"},
      {R"({"a":{"k":1},"b":{"k":1}})", R"({"a":{"k":1},"b":{"k":1}})"},  // each object has its own keys
      {"\xEF\xBB\xBF[]", "[]"},
      {R"("\ud83d\ude00 \u00e9\/\t")", "\"😀 é/\\t\""},
      {"{\"a\":1,\n \"a\":2}", "ERR: duplicate key `a` at line 2 column 4"},
      {many_keys + "\"k3\":1}", "ERR: duplicate key `k3` at line 1 column 315"},
      {"", "ERR: EOF while parsing a value at line 1 column 0"},
      {"{\n  \"a\": tru\n}", "ERR: expected value at line 2 column 8"},
      {"[1] 2", "ERR: trailing characters at line 1 column 5"},
      {"01", "ERR: trailing characters at line 1 column 2"},
      {"[1,]", "ERR: expected value at line 1 column 4"},
      {"{\"a\":1,}", "ERR: key must be a string at line 1 column 8"},
      {"{\"a\" 1}", "ERR: expected `:` at line 1 column 6"},
      {"[1 2]", "ERR: expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1", "ERR: EOF while parsing an object at line 1 column 6"},
      {"[1", "ERR: EOF while parsing a list at line 1 column 2"},
      {"\"ab", "ERR: EOF while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "ERR: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\x")", "ERR: invalid escape at line 1 column 3"},
      {R"("\ud83d")", "ERR: unexpected end of hex escape at line 1 column 7"},
      {R"("\ude00")", "ERR: lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "ERR: invalid unicode code point at line 1 column 3"},
      {"-", "ERR: invalid number at line 1 column 1"},
      {"1.e3", "ERR: invalid number at line 1 column 2"},
      {"1e400", "ERR: number out of range at line 1 column 5"},
      {"-0.001e99999", "ERR: number out of range at line 1 column 12"},
  };
  // A newline already read moves the place to column 0 of the next line, as in the string broken
  // after its a. At the end of the text the column is that of the last character, 6 for {"a":1.
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.answer) << c.text;
}

TEST(StrictReader, NumbersKeepTheirKind) {
  // Integers that fit stay exact: 18446744073709551615 is the unsigned 64-bit maximum and one more
  // becomes a float, as does one below -9223372036854775808. A fraction or exponent makes a float
  // even for a whole value, and -0 stays a signed integer.
  struct Case {
    const char* text;
    json::value_t kind;
  } cases[] = {
      {"18446744073709551615", json::value_t::number_unsigned},
      {"-9223372036854775808", json::value_t::number_integer},
      {"-0", json::value_t::number_integer},
      {"2.0", json::value_t::number_float},
      {"1E2", json::value_t::number_float},
      {"18446744073709551616", json::value_t::number_float},  // past 64 bits
      {"-9223372036854775809", json::value_t::number_float},
      {"1e-400", json::value_t::number_float},  // too small: zero
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->type(), c.kind) << c.text;
  }
  // Underflow is accepted as zero, unlike 1e400, which is refused as out of range.
  EXPECT_EQ(parse_strict("1e-400")->get<double>(), 0.0);
  EXPECT_EQ(parse_strict("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615u);
}

TEST(StrictReader, RulesAndDepth) {
  // Deep nesting costs no machine stack.
  // Depth costs no stack, and outside text nests no deeper than the limit, for every reader.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The 257th bracket is the first one past the limit of 256, and the error points at it.
  EXPECT_EQ(parse_strict(deep).error(),
            "recursion limit exceeded: more than 256 levels of nesting at line 1 column 257");
  EXPECT_EQ(parse_lenient(deep).error(), parse_strict(deep).error());
  std::string limit = std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']');
  EXPECT_TRUE(parse_strict(limit).ok());
  EXPECT_EQ(to_compact(*parse_strict(limit)), limit);

  struct Collect final : JsonHandler {
    bool begin_object(JsonPos) override { return true; }
    bool key(std::string&&, JsonPos) override { return true; }
    bool end_object(JsonPos) override { return true; }
    bool begin_array(JsonPos) override { return true; }
    bool end_array(JsonPos) override { return true; }
    bool scalar(json&&, JsonPos) override { return true; }
  } h;
  const JsonRules serde{.skip_bom = false, .max_depth = 2};
  // Three levels pass under a limit of 2 because the innermost list is empty; with a 1 inside, the
  // text is refused at the third bracket.
  EXPECT_TRUE(read_json("[[[]]]", h, serde).ok());
  EXPECT_EQ(read_json("[[[1]]]", h, serde).error(),
            "recursion limit exceeded: more than 2 levels of nesting at line 1 column 3");
  // With skip_bom off the mark is an unexpected character, whereas parse_strict steps over it.
  EXPECT_EQ(read_json("\xEF\xBB\xBF{}", h, serde).error(), "expected value at line 1 column 1");

  // The ordered form keeps the order of the text.
  EXPECT_EQ(parse_strict_ordered(R"({"b":1,"a":{"d":2,"c":3}})")->dump(), R"({"b":1,"a":{"d":2,"c":3}})");
}

TEST(CompactWriter, SameBytesAsTheLibrary) {
  // No indent, non-ASCII text left as it is, and invalid UTF-8 replaced by U+FFFD instead of
  // throwing.
  auto library = [](const auto& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  const std::string texts[] = {"",
                               "plain",
                               "déjà — 🙂",
                               "quote \" and \\ and /",
                               std::string("nul ") + '\0' + " bell \a tab \t lf \n cr \r ff \f bs \b esc \x1B del \x7F",
                               "lone \xFF byte",
                               "cut \xC3",
                               "overlong \xC0\xAF, surrogate \xED\xA0\x80, high \xF4\x90\x80\x80",
                               "\x80\x80 then é"};
  ojson o = ojson::object();
  json j = json::object();
  ojson list = ojson::array();
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    // Each text serves as key and value, so escaping and replacement are checked in both places.
    o[texts[i]] = texts[i];
    j[texts[i]] = {texts[i], i};
    list.push_back(texts[i]);
  }
  // NaN has no JSON form, and the library writes null for it.
  o["numbers"] = {0, -7, 18446744073709551615ull, 0.1, -0.0, 1e300, std::nan(""), 2.5e-8};
  o["flags"] = {true, false, nullptr};
  o["empty"] = {{"object", ojson::object()}, {"array", ojson::array()}};
  o["nested"] = {{"z", {{"y", list}}}, {"a", 1}};
  o["bytes"] = ojson::binary({1, 2, 3}, 7);
  EXPECT_EQ(to_compact(o), library(o));
  EXPECT_EQ(to_compact(j), library(j));
  for (const auto& t : texts) EXPECT_EQ(to_compact(ojson(t)), library(ojson(t))) << t;
  // The library keeps its order of keys: insertion for ordered documents, sorted otherwise.
  EXPECT_EQ(to_compact(ojson{{"b", 1}, {"a", "x\n"}}), R"({"b":1,"a":"x\n"})");
  EXPECT_EQ(to_compact(json{{"b", 1}, {"a", "é\xFF"}}), "{\"a\":\"é\xEF\xBF\xBD\",\"b\":1}");
}

TEST(StringMember, TakenOrRefusedInTheReadersWords) {
  const json o = *parse_strict(R"({"s":"x","e":"","n":5,"a":[1],"z":null})");
  const MemberWords serde;
  // {key}, {value} and {type} are filled in per error: for the number 5, {value} gives integer `5`
  // and {type} gives number.
  const MemberWords bare{.not_text = "invalid type: {value}, expected a string"};
  const MemberWords typed{.not_text = "invalid type for `{key}`: {type}, expected a string"};
  const MemberWords tool{.missing = "paramètre `{key}` manquant", .not_text = "paramètre `{key}` manquant"};
  struct Case {
    const char* key;
    // Only absence is excused when this is false: the result is then an empty text, the same as
    // for "e", but a present value of another kind is still an error.
    bool required;
    const MemberWords* words;
    std::string answer;  // the text, or "ERR: " and the message
  } cases[] = {
      {"s", true, &serde, "x"},
      {"e", true, &serde, ""},
      {"gone", false, &serde, ""},
      {"gone", true, &serde, "ERR: missing field `gone`"},
      {"n", false, &serde, "ERR: invalid type for `n`: integer `5`, expected a string"},
      {"z", false, &serde, "ERR: invalid type for `z`: null, expected a string"},  // null is not absent
      {"a", true, &bare, "ERR: invalid type: sequence, expected a string"},
      {"n", true, &typed, "ERR: invalid type for `n`: number, expected a string"},
      {"gone", true, &tool, "ERR: paramètre `gone` manquant"},
      {"a", true, &tool, "ERR: paramètre `a` manquant"},
  };
  for (const auto& c : cases) {
    auto r = string_member(o, c.key, c.required, *c.words);
    EXPECT_EQ(r.ok() ? *r : "ERR: " + r.error(), c.answer) << c.key;
  }
  // A value that is not an object has no members.
  EXPECT_EQ(string_member(json::array({"s"}), "s").error(), "missing field `s`");
  // null has no members either, and an optional one reads as empty.
  EXPECT_EQ(*string_member(json(nullptr), "s", false), "");
}
