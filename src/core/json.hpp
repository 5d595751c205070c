#pragma once
// JSON helpers shared by every store: the strict reader and the program's pretty form.

#include <cstddef>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace pm {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Where the reader stands: lines from 1, columns in bytes from the start of the line (0 before
// its first byte). Messages end with " at line L column C".
struct JsonPos {
  int line = 1;
  int column = 0;
};
std::string json_at(std::string message, JsonPos pos);

// What the reader hands on, each with the position just past the value, key or bracket. A
// handler stops the read by returning false after putting its reason in `error` (which the
// read answers unchanged, so the handler words it, with a position or not).
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual bool begin_object(JsonPos at) = 0;
  virtual bool key(std::string&& key, JsonPos at) = 0;
  virtual bool end_object(JsonPos at) = 0;
  virtual bool begin_array(JsonPos at) = 0;
  virtual bool end_array(JsonPos at) = 0;
  // null, a boolean, a number (whole numbers as integers while they fit) or a string.
  virtual bool scalar(json&& value, JsonPos at) = 0;

  std::string error;

 protected:
  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }
};

// How deep any text from outside may nest: far beyond any real document, and shallow enough that
// every later walk of the value (copies, comparisons, writing) stays within a thread's stack.
constexpr std::size_t kJsonDepthLimit = 256;

struct JsonRules {
  // A leading UTF-8 byte order mark is passed over (the services file, read like serde, refuses it).
  bool skip_bom = true;
  // Containers nested deeper than this make the text unreadable.
  std::size_t max_depth = kJsonDepthLimit;
};

// The one strict reader: one value, then only white space; strings are UTF-8 with valid escapes;
// a number too large for a double is refused. It keeps duplicate keys for the handler to judge.
// Syntax errors read like serde's ("expected value at line 1 column 5").
Result<void> read_json(std::string_view text, JsonHandler& handler, const JsonRules& rules = {});

// The keys met so far in each open object, for handlers that refuse a key given twice.
class ObjectKeys {
 public:
  void open();
  void close();
  // False when the innermost open object already has this key.
  bool add(const std::string& key);

 private:
  struct Level {
    std::vector<std::string> few;
    std::set<std::string> many;  // past 32 keys, where a scan would cost too much
  };
  std::vector<Level> levels_;  // kept when closed, to reuse their room
  std::size_t depth_ = 0;
};

// Parses a whole document strictly: a duplicate key or trailing text makes it unreadable.
Result<json> parse_strict(std::string_view text);
Result<ojson> parse_strict_ordered(std::string_view text);

struct ParseLimits {
  // Peers' messages keep the last of a key given twice, as the library's reader does.
  bool keep_last_duplicate = false;
  // A ceiling on the heap the built value may take (an estimate counting the allocator's own
  // overhead); past it the text is refused with kJsonTooLarge.
  std::size_t max_memory = std::numeric_limits<std::size_t>::max();
};
inline constexpr const char* kJsonTooLarge = "document too large once read";

// Reads one value under the depth limit and `limits`; `memory`, when given, receives the
// estimate of what the value holds. Large texts are counted first so that every array is
// allocated once at its size: the peak then stays near the value itself.
Result<json> parse_json(std::string_view text, const ParseLimits& limits, std::size_t* memory = nullptr);
Result<ojson> parse_json_ordered(std::string_view text, const ParseLimits& limits, std::size_t* memory = nullptr);
// What peers send (adapter lines, session logs, services' answers): duplicates keep the last.
Result<json> parse_lenient(std::string_view text);

// Two-space indent, no final line feed; invalid UTF-8 in strings is an error, not a throw.
Result<std::string> to_pretty(const json& value);
Result<std::string> to_pretty(const ojson& value);
// Compact, with invalid UTF-8 replaced (for answers and events, which must always go out).
std::string to_compact(const json& value);
std::string to_compact(const ojson& value);

// The reader's description of a JSON value, as mismatch texts quote it ("integer `5`", "map").
std::string describe_json(const json& v);

// How a reader words a string member it cannot take: "{key}" is the member's name, "{value}"
// describe_json of what stands there and "{type}" its bare type name ("number", "array").
// Each file keeps the words its readers have always answered.
struct MemberWords {
  const char* missing = "missing field `{key}`";
  const char* not_text = "invalid type for `{key}`: {value}, expected a string";
};

// The string member `key` of `object` (a value that is not an object has no members). An absent
// member is an error when `required`, else the empty text; a member that is not a string is one.
Result<std::string> string_member(const json& object, const char* key, bool required = true,
                                  const MemberWords& words = {});

// An array whose elements are all texts, in order; anything else (null, a number, an object, an
// array holding a value that is not text) is a reading error that names what was found.
Result<std::vector<std::string>> read_json_string_list(const json& value);

// A flat object whose values are all strings, keys sorted; nullopt otherwise.
std::optional<std::map<std::string, std::string>> as_string_map(const json& value);

}  // namespace pm
