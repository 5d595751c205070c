/*
 * Reads JSON text into documents and writes them back, with its own reader and compact writer
 * around nlohmann's value types. Reader walks the text and reports what it meets to a JsonHandler,
 * which can stop it by returning false. parse_impl runs it with DomBuilder, which builds the
 * document, checks for duplicate keys and charges memory; a large text goes through ChildCounter
 * first, and both passes must meet the same containers in the same order. Reader and write_compact
 * keep open containers on explicit stacks. The helpers at the end turn values into strings, lists
 * or error texts.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/text.hpp"

namespace pm {

std::string json_at(std::string message, JsonPos pos) {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number the double cannot hold is too large (rather than too close to zero): the
// power of ten of its first significant digit decides.
bool too_large(std::string_view t) {
  // Expects text that number() has already checked: the exponent loop below takes every remaining
  // character for a digit.
  std::size_t i = t[0] == '-' ? 1 : 0, j = i;
  while (j < t.size() && is_digit(t[j])) ++j;
  std::string_view whole = t.substr(i, j - i), fraction;
  if (j < t.size() && t[j] == '.') {
    std::size_t k = ++j;
    while (j < t.size() && is_digit(t[j])) ++j;
    fraction = t.substr(k, j - k);
  }
  long exponent = 0;
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    ++j;
    bool negative = j < t.size() && t[j] == '-';
    if (j < t.size() && (t[j] == '-' || t[j] == '+')) ++j;
    // The cap keeps a long exponent from overflowing: even with a 32-bit long, 100000000 * 10 + 9
    // still fits.
    for (; j < t.size(); ++j) exponent = std::min(exponent * 10 + (t[j] - '0'), 100000000L);
    if (negative) exponent = -exponent;
  }
  // The whole part counts its digits from the first non-zero one: "1e400" gives 1 + 400 > 0, too
  // large.
  if (auto nz = whole.find_first_not_of('0'); nz != std::string_view::npos)
    return static_cast<long>(whole.size() - nz) + exponent > 0;
  // With a zero whole part, nz is the number of zeros after the point: "0.001e-400" gives -400 -
  // 2, which is too small. Zeros alone are not too large whatever the exponent.
  auto nz = fraction.find_first_not_of('0');
  return nz != std::string_view::npos && exponent - static_cast<long>(nz) > 0;
}

// Leading byte first, then six bits per following byte: U+20AC becomes E2 82 AC. Surrogates are
// not checked here; string() refuses or joins them before calling.
void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A loop over an explicit stack of open containers rather than recursion, so that depth costs
// no machine stack. Each error is reported where the reader stands once it has taken the
// offending byte.
class Reader {
 public:
  // Handler, rules and text are referred to, not copied, so they must outlive the reader.
  Reader(std::string_view s, JsonHandler& h, const JsonRules& rules) : s_(s), h_(h), rules_(rules) {}

  // Value expects a value, Key a quoted name and its colon, After a comma, a closing bracket or
  // the end. For `[1]`, Value opens the array, Value reads 1, After closes the array, and After
  // with nothing open accepts the end of the text.
  Result<void> run() {
    // line_start_ stays 0, so columns on the first line count the three skipped bytes.
    if (rules_.skip_bom && s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    enum class Next { Value, Key, After } next = Next::Value;
    for (;;) {
      switch (next) {
        case Next::Value: {
          skip_ws();
          if (eof()) return fail("EOF while parsing a value");
          // Compared when a value starts, with the containers already open. With a limit of 2, a
          // value inside three containers is refused, while an empty third container passes
          // because it is closed below without being pushed.
          if (open_.size() > rules_.max_depth)
            return Err(json_at(
                fmt::format("recursion limit exceeded: more than {} levels of nesting", rules_.max_depth), pos()));
          char c = peek();
          if (c == '{' || c == '[') {
            bool object = c == '{';
            step();
            if (!(object ? h_.begin_object(pos()) : h_.begin_array(pos()))) return stopped();
            skip_ws();
            // Empty containers have to be closed here, since neither Value nor Key accepts a
            // closing bracket. That is also what refuses a trailing comma: `[1,]` fails with
            // "expected value" and `{"a":1,}` with "key must be a string".
            if (!eof() && peek() == (object ? '}' : ']')) {
              step();
              if (!(object ? h_.end_object(pos()) : h_.end_array(pos()))) return stopped();
              next = Next::After;
            } else {
              open_.push_back(c);
              next = object ? Next::Key : Next::Value;
            }
            break;
          }
          json v = TRY(scalar());
          if (!h_.scalar(std::move(v), pos())) return stopped();
          next = Next::After;
          break;
        }
        case Next::Key: {
          skip_ws();
          if (eof()) return fail("EOF while parsing an object");
          if (peek() != '"') {
            step();
            return fail("key must be a string");
          }
          std::string k = TRY(string());
          if (!h_.key(std::move(k), pos())) return stopped();
          skip_ws();
          if (eof()) return fail("EOF while parsing an object");
          if (peek() != ':') {
            step();
            return fail("expected `:`");
          }
          step();
          next = Next::Value;
          break;
        }
        case Next::After: {
          skip_ws();
          // The root value is complete, so whitespace is all that may follow it.
          if (open_.empty()) {
            if (eof()) return {};
            step();
            return fail("trailing characters");
          }
          bool object = open_.back() == '{';
          if (eof()) return fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
          char d = peek();
          step();
          if (d == (object ? '}' : ']')) {
            open_.pop_back();
            if (!(object ? h_.end_object(pos()) : h_.end_array(pos()))) return stopped();
          } else if (d != ',') {
            return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
          } else {
            next = object ? Next::Key : Next::Value;
          }
          break;
        }
      }
    }
  }

 private:
  // The column is the number of bytes, not characters, taken on the current line: 1 after the
  // first byte, 0 right after a line break.
  JsonPos pos() const { return {line_, static_cast<int>(i_ - line_start_)}; }
  Error fail(const char* what) const { return Err(json_at(what, pos())); }
  // The handler's own text is passed on unchanged; a handler that wants a position in it must add
  // one, as DomBuilder does for duplicate keys.
  Error stopped() const { return Err(h_.error.empty() ? std::string("unreadable JSON") : h_.error); }
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  // Line breaks are counted here and nowhere else. Code that moves i_ directly must therefore know
  // that it is not passing one, as with digits, literals and the plain run of a string.
  void step() {
    if (s_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) step();
  }

  Result<json> scalar() {
    char c = peek();
    if (c == '"') return json(TRY(string()));
    if (c == '-' || is_digit(c)) return number();
    // What follows the word is not checked: in `truex` the literal is taken, and the After state
    // then refuses the x.
    auto literal = [&](std::string_view word) {
      if (s_.substr(i_, word.size()) != word) return false;
      i_ += word.size();
      return true;
    };
    if (literal("true")) return json(true);
    if (literal("false")) return json(false);
    if (literal("null")) return json(nullptr);
    step();
    return fail("expected value");
  }

  // Takes exactly four digits, each shifting in four bits: "20AC" gives 0x20AC.
  Result<unsigned> hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail("EOF while parsing a string");
      char h = peek();
      step();
      v <<= 4;
      if (is_digit(h))
        v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<unsigned>(h - 'A' + 10);
      else
        return fail("invalid escape");
    }
    return v;
  }

  Result<std::string> string() {
    ++i_;  // the opening quote
    std::string out;
    bool high = false;  // bytes past ASCII, checked once the string is whole
    for (;;) {
      // Ordinary bytes are skipped over and appended as one block; the run ends at a quote, a
      // backslash, a control character or the end of the text.
      std::size_t run = i_;
      while (i_ < s_.size()) {
        auto b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        high |= b >= 0x80;
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (eof()) return fail("EOF while parsing a string");
      char c = peek();
      // Taken with step(), not ++i_, because a raw line break can be the control character refused
      // below and must move the line count.
      step();
      if (c == '"') break;
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (eof()) return fail("EOF while parsing a string");
      char e = peek();
      step();
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = TRY(hex4());
          // A pair must start with its high half (D800 to DBFF) and be followed at once by an
          // escaped low half (DC00 to DFFF); anything else cannot be encoded as UTF-8.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return fail("unexpected end of hex escape");
            i_ += 2;
            unsigned lo = TRY(hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
    // Escapes yield valid UTF-8 by construction, so the check is needed just when raw bytes past
    // ASCII were copied.
    if (high && !is_valid_utf8(out)) return fail("invalid unicode code point");
    return out;
  }

  // Checks the grammar by hand before converting, because from_chars also accepts forms that JSON
  // forbids, such as leading zeros.
  Result<json> number() {
    std::size_t start = i_;
    bool fractional = false;
    auto digits = [&] {
      while (!eof() && is_digit(peek())) ++i_;
    };
    if (peek() == '-') ++i_;
    if (eof() || !is_digit(peek())) return fail("invalid number");
    // A leading zero stands alone: in `01` the number ends after the 0, and the After state
    // refuses the 1.
    if (peek() == '0')
      ++i_;
    else
      digits();
    if (!eof() && peek() == '.') {
      fractional = true;
      ++i_;
      if (eof() || !is_digit(peek())) return fail("invalid number");
      digits();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      // An exponent makes the value a double even when it is whole: `1e2` is stored as 100.0, not
      // as an integer.
      fractional = true;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof() || !is_digit(peek())) return fail("invalid number");
      digits();
    }
    std::string_view text = s_.substr(start, i_ - start);
    const char* first = text.data();
    const char* last = first + text.size();
    // Whole numbers stay whole while they fit; past 64 bits they become doubles.
    if (!fractional) {
      // The sign picks the type: int64 reaches down to -9223372036854775808, uint64 up to
      // 18446744073709551615. One step further, from_chars reports an error and the text goes on
      // to the double below.
      if (text[0] == '-') {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return json(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return json(v);
      }
    }
    double d = 0;
    // from_chars reports the same error for both extremes and leaves d unset, so too_large() tells
    // them apart: "1e400" is refused, while "-1e-400" becomes -0.0.
    if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range) {
      if (too_large(text)) return fail("number out of range");
      d = text[0] == '-' ? -0.0 : 0.0;
    }
    return json(d);
  }

  std::string_view s_;
  JsonHandler& h_;
  const JsonRules& rules_;
  std::size_t i_ = 0, line_start_ = 0;
  int line_ = 1;
  std::vector<char> open_;  // '{' or '[' for each open container
};

// The first pass over a large text: how many members each container holds, in the order the
// containers open, so that the builder allocates every array once at its size.
class ChildCounter final : public JsonHandler {
 public:
  // One entry per container, in opening order, empty ones included. `[1,{"a":2}]` gives 2 for the
  // array and 1 for the object.
  std::vector<std::uint32_t> counts;

  bool begin_object(JsonPos) override { return open(true); }
  bool key(std::string&&, JsonPos) override {
    // A repeated key is counted again, so an object's count can exceed the members it ends up
    // with. It serves to reserve room, not as a size.
    ++counts[open_.back()];
    return true;
  }
  bool end_object(JsonPos) override { return close(); }
  bool begin_array(JsonPos) override { return open(false); }
  bool end_array(JsonPos) override { return close(); }
  bool scalar(json&&, JsonPos) override {
    value();
    return true;
  }

 private:
  // Objects count their keys, arrays their values.
  void value() {
    // Inside an object the key has already counted the member, so its value must not count again.
    if (!open_.empty() && !in_object_.back()) ++counts[open_.back()];
  }
  bool open(bool object) {
    // Must come before the push: the new container is first a member of the one around it.
    value();
    open_.push_back(counts.size());
    in_object_.push_back(object);
    counts.push_back(0);
    return true;
  }
  bool close() {
    open_.pop_back();
    in_object_.pop_back();
    return true;
  }
  // Indexes into counts rather than pointers, because counts reallocates as it grows.
  std::vector<std::size_t> open_;
  std::vector<bool> in_object_;
};

// Builds the document, refusing a key given twice in one object unless told to keep the last,
// and keeping an estimate of the heap it takes.
template <class J>
class DomBuilder final : public JsonHandler {
 public:
  DomBuilder(J& root, const ParseLimits& limits, const std::vector<std::uint32_t>* counts)
      : root_(root), limits_(limits), counts_(counts) {}

  std::size_t memory() const { return memory_; }

  bool begin_object(JsonPos) override {
    // keys_ is opened, added to and closed under the same condition; if one of the three differed,
    // its depth would no longer match the open objects.
    if (!limits_.keep_last_duplicate) keys_.open();
    J* at = place(J::object());
    reserve(*at);
    open_.push_back(at);
    return charge(kSlot + kHeap + (std::is_same_v<J, json> ? 48 : 24));
  }
  bool key(std::string&& k, JsonPos at) override {
    if (!limits_.keep_last_duplicate && !keys_.add(k)) return fail(json_at("duplicate key `" + k + "`", at));
    // The cost is worked out before the move on the next line, which leaves k without its text.
    std::size_t cost = text_cost(k) + (std::is_same_v<J, json> ? 32 + kHeap : 0);
    key_ = std::move(k);
    return charge(cost);
  }
  bool end_object(JsonPos) override {
    if (!limits_.keep_last_duplicate) keys_.close();
    open_.pop_back();
    return true;
  }
  bool begin_array(JsonPos) override {
    J* at = place(J::array());
    reserve(*at);
    open_.push_back(at);
    return charge(kSlot + kHeap + 24);
  }
  bool end_array(JsonPos) override {
    open_.pop_back();
    return true;
  }
  bool scalar(json&& v, JsonPos) override {
    // Computed before v is moved into the document, since the text's length is needed.
    std::size_t cost = kSlot + (v.is_string() ? text_cost(v.template get_ref<const std::string&>()) + kHeap : 0);
    if constexpr (std::is_same_v<J, json>)
      place(std::move(v));
    else
      place(J(std::move(v)));
    return charge(cost);
  }

 private:
  static constexpr std::size_t kSlot = sizeof(J), kHeap = 16;  // a value's place; malloc's own share
  // Up to 15 characters are taken to fit inside the string object itself. A text of 16 adds 16 + 1
  // + 16 = 33 bytes for its heap block.
  static std::size_t text_cost(const std::string& s) {
    return sizeof(std::string) + (s.size() > 15 ? s.size() + 1 + kHeap : 0);
  }

  // The total does not go down: a value later replaced by a duplicate key stays charged. Callers
  // charge after placing, so the item that crosses the limit is already in the document when
  // reading stops.
  bool charge(std::size_t bytes) {
    memory_ += bytes;
    if (memory_ > limits_.max_memory) return fail(kJsonTooLarge);
    return true;
  }

  void reserve(J& container) {
    if (!counts_) return;
    // The index must advance for each container, including empty ones and those not reserved
    // below, or later containers would get another one's count.
    std::size_t n = (*counts_)[next_count_++];
    if (n == 0) return;
    if (container.is_array())
      container.template get_ref<typename J::array_t&>().reserve(n);
    else if constexpr (!std::is_same_v<J, json>)
      container.template get_ref<typename J::object_t&>().reserve(n);
  }

  // Where a new value goes: the root, the end of the open array, or the open object's last key.
  // Pointers to open containers stay valid: only the innermost one grows.
  J* place(J&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // A key already present yields its existing slot, which the next line overwrites. That is how
    // the last duplicate wins when duplicates are allowed: `{"a":1,"a":2}` gives 2.
    J& slot = top[std::move(key_)];
    slot = std::move(v);
    return &slot;
  }

  J& root_;
  const ParseLimits& limits_;
  const std::vector<std::uint32_t>* counts_;
  std::size_t next_count_ = 0;
  std::size_t memory_ = 0;
  std::vector<J*> open_;
  // Holds the latest key until its value arrives, when place() moves it into the object.
  std::string key_;
  ObjectKeys keys_;
};

// Texts past this size are counted before they are built.
constexpr std::size_t kCountFirst = 64 * 1024;

// A large text is read twice. The counting pass knows nothing of duplicates or memory limits, so a
// syntax error near the end is reported ahead of a duplicate key near the start. `memory` is
// written on success alone.
template <class J>
Result<J> parse_impl(std::string_view text, const ParseLimits& limits, std::size_t* memory) {
  std::vector<std::uint32_t> counts;
  bool counted = false;
  if (text.size() >= kCountFirst) {
    ChildCounter counter;
    TRY(read_json(text, counter));
    counts = std::move(counter.counts);
    counted = true;
  }
  J root;
  // The builder writes into root and keeps pointers into it, so root must stay where it is until
  // reading ends.
  DomBuilder<J> builder(root, limits, counted ? &counts : nullptr);
  TRY(read_json(text, builder));
  if (memory) *memory = builder.memory();
  return root;
}

template <class J>
Result<J> parse_strict_impl(std::string_view text) {
  return parse_impl<J>(text, ParseLimits{}, nullptr);
}

template <class J>
Result<std::string> pretty_impl(const J& value) {
  // The strict handler throws on invalid UTF-8, which becomes an error result here; the compact
  // writer replaces such bytes instead.
  try {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
}

}  // namespace

Result<void> read_json(std::string_view text, JsonHandler& handler, const JsonRules& rules) {
  return Reader(text, handler, rules).run();
}

// Levels past depth_ keep their storage for the next object at that depth, so a reused one has to
// be emptied first.
void ObjectKeys::open() {
  if (levels_.size() == depth_) levels_.emplace_back();
  auto& level = levels_[depth_++];
  level.few.clear();
  level.many.clear();
}

// Must pair with open(): depth_ is not checked against zero.
void ObjectKeys::close() { --depth_; }

// Needs an open level. Returns false for a key already seen; a non-empty `many` is the sign that
// this level has moved from the list to the set.
bool ObjectKeys::add(const std::string& key) {
  auto& level = levels_[depth_ - 1];
  if (!level.many.empty()) return level.many.insert(key).second;
  if (std::find(level.few.begin(), level.few.end(), key) != level.few.end()) return false;
  level.few.push_back(key);
  // Up to 32 keys are searched one by one; the 33rd moves them all into the set.
  if (level.few.size() > 32) {
    level.many.insert(level.few.begin(), level.few.end());
    level.few.clear();
  }
  return true;
}

Result<json> parse_strict(std::string_view text) { return parse_strict_impl<json>(text); }
Result<ojson> parse_strict_ordered(std::string_view text) { return parse_strict_impl<ojson>(text); }
Result<json> parse_json(std::string_view text, const ParseLimits& limits, std::size_t* memory) {
  return parse_impl<json>(text, limits, memory);
}
Result<ojson> parse_json_ordered(std::string_view text, const ParseLimits& limits, std::size_t* memory) {
  return parse_impl<ojson>(text, limits, memory);
}
// Differs from parse_strict in one setting: the last of several equal keys wins instead of failing
// the parse.
Result<json> parse_lenient(std::string_view text) {
  return parse_impl<json>(text, ParseLimits{.keep_last_duplicate = true}, nullptr);
}
Result<std::string> to_pretty(const json& value) { return pretty_impl(value); }
Result<std::string> to_pretty(const ojson& value) { return pretty_impl(value); }

namespace {

// A text that the library's writer copies byte for byte between quotes: valid UTF-8 without
// control characters, quotes or backslashes.
bool plain_text(std::string_view s) {
  // Tracked along the way so that pure ASCII text is spared the UTF-8 check.
  bool ascii = true;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') return false;
    ascii = ascii && c < 0x80;
  }
  return ascii || is_valid_utf8(s);
}

}  // namespace

// The library's compact writing, byte for byte, but with plain texts appended whole: its writer
// decodes and copies every character one at a time, the bulk of the cost of large answers.
// Anything else (escapes, invalid UTF-8, numbers, binary) is still written by the library. A
// loop over an explicit stack, so a deep value costs no machine stack.
template <class J>
void write_compact(const J& root, std::string& out) {
  auto text = [&](const std::string& s) {
    if (plain_text(s)) {
      out += '"';
      out += s;
      out += '"';
    } else {
      // Invalid UTF-8 is replaced rather than thrown on, so such a text does not stop the writing.
      out += J(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  };
  struct Open {
    const J* container;
    typename J::const_iterator next;
  };
  std::vector<Open> stack;
  // While v is set there is a value to write; once it is null the loop goes on with the innermost
  // open container.
  const J* v = &root;
  for (;;) {
    if (v) {
      switch (v->type()) {
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::array:
          out += v->is_object() ? '{' : '[';
          // An empty container needs no case of its own: its iterator already equals cend(), so
          // the code below closes it at once.
          stack.push_back({v, v->cbegin()});
          break;
        case nlohmann::json::value_t::string:
          text(v->template get_ref<const std::string&>());
          break;
        case nlohmann::json::value_t::boolean:
          out += v->template get<bool>() ? "true" : "false";
          break;
        case nlohmann::json::value_t::null:
          out += "null";
          break;
        default:
          out += v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
          break;
      }
      v = nullptr;
    }
    if (stack.empty()) return;
    // This reference must not be used past a push_back, which can move the stack; the next push
    // happens in a later turn of the loop.
    Open& top = stack.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    if (top.container->is_object()) {
      text(top.next.key());
      out += ':';
    }
    v = &*top.next;
    // Advanced before the child is written, so that a nested container, once closed, resumes its
    // parent at the next member. For `{"a":[1]}`, the object already stands at its end while the
    // array is written.
    ++top.next;
  }
}

std::string to_compact(const json& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string to_compact(const ojson& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

// One value that is not a string rejects the whole object. An empty object gives an empty map,
// which callers can tell from nullopt.
std::optional<std::map<std::string, std::string>> as_string_map(const json& value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;
    out.emplace(it.key(), it.value().template get<std::string>());
  }
  return out;
}

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string:
      // Written through to_compact, so the text appears quoted and escaped, as in string "a".
      return fmt::format("string {}", to_compact(v));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    default:
      return "value";
  }
}

namespace {

// `pattern` with "{key}", "{value}" and "{type}" filled in; `value` is described only when asked.
std::string member_error(std::string_view pattern, std::string_view key, const json* value) {
  std::string out;
  // A single pass over the pattern: text filled in is not scanned again, so a key that itself
  // contains "{value}" stays as it is.
  for (std::size_t i = 0; i < pattern.size();) {
    std::string_view rest = pattern.substr(i);
    if (starts_with(rest, "{key}")) {
      out += key;
      i += 5;
    } else if (value && starts_with(rest, "{value}")) {
      out += describe_json(*value);
      i += 7;
    } else if (value && starts_with(rest, "{type}")) {
      out += value->type_name();
      i += 6;
    } else {
      // Anything else is copied literally, including "{value}" and "{type}" when no value was
      // given.
      out += pattern[i++];
    }
  }
  return out;
}

}  // namespace

// An absent optional member gives an empty text, but one that is present as null is still an
// error. find() returns end() on a value that is not an object, so that case counts as a missing
// member.
Result<std::string> string_member(const json& object, const char* key, bool required, const MemberWords& words) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return Err(member_error(words.missing, key, nullptr));
    return std::string();
  }
  if (!it->is_string()) return Err(member_error(words.not_text, key, &*it));
  return it->get<std::string>();
}

// The first item that is not a string fails the whole list; an empty array gives an empty list.
Result<std::vector<std::string>> read_json_string_list(const json& value) {
  if (!value.is_array()) return Err(std::string("expected a list of texts, found ") + value.type_name());
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return Err(std::string("expected a text in the list, found ") + item.type_name());
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace pm
