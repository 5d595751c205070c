#pragma once
// JSON helpers shared by every store: strict reading and the program's pretty form.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pm {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Parses a whole document strictly: a duplicate key or trailing text makes it unreadable.
Result<json> parse_strict(std::string_view text);
Result<ojson> parse_strict_ordered(std::string_view text);

// Two-space indent, no final line feed; invalid UTF-8 in strings is an error, not a throw.
Result<std::string> to_pretty(const json& value);
Result<std::string> to_pretty(const ojson& value);
// Compact, with invalid UTF-8 replaced (for answers and events, which must always go out).
std::string to_compact(const json& value);
std::string to_compact(const ojson& value);

// A flat object whose values are all strings, keys sorted; nullopt otherwise.
std::optional<std::map<std::string, std::string>> as_string_map(const json& value);

}  // namespace pm
