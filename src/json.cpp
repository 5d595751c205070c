/*
 * Converts between text and JSON values, turning the library's parse errors into Err results. One
 * template per direction serves both `json` and `ojson`, so the two follow the same rules. Pretty
 * output reports invalid UTF-8 as an error, while compact output substitutes a replacement
 * character and so returns a plain string.
 */
#include "json.hpp"

#include <set>
#include <vector>

namespace pm {
namespace {

// Derives from no exception class, so the handler for library errors cannot catch it.
struct DuplicateKey {
  std::string key;
};

template <class J>
Result<J> parse_strict_impl(std::string_view text) {
  // One set of seen keys per open object; arrays push an empty marker so depths line up.
  std::vector<std::set<std::string>> seen;
  auto cb = [&](int /*depth*/, typename J::parse_event_t ev, J& parsed) -> bool {
    switch (ev) {
      case J::parse_event_t::object_start:
        // Arrays fall to the default branch, so the top set is that of the innermost open object:
        // in {"a":[{"a":1}]} the two keys land in different sets and both pass.
        seen.emplace_back();
        break;
      case J::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case J::parse_event_t::key: {
        auto k = parsed.template get<std::string>();
        // The throw is what ends the parse: {"a":1,"a":2} gives "duplicate key `a`". Returning
        // false would merely discard the element.
        if (!seen.empty() && !seen.back().insert(k).second) throw DuplicateKey{k};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return Err("duplicate key `" + d.key + "`");
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
}

template <class J>
Result<std::string> pretty_impl(const J& value) {
  try {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
}

}  // namespace

Result<json> parse_strict(std::string_view text) { return parse_strict_impl<json>(text); }
Result<ojson> parse_strict_ordered(std::string_view text) { return parse_strict_impl<ojson>(text); }
Result<std::string> to_pretty(const json& value) { return pretty_impl(value); }
Result<std::string> to_pretty(const ojson& value) { return pretty_impl(value); }

std::string to_compact(const json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::map<std::string, std::string>> as_string_map(const json& value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // All or nothing: {"a":"x","b":1} gives nullopt, while {} gives an empty map.
    if (!it.value().is_string()) return std::nullopt;
    out.emplace(it.key(), it.value().template get<std::string>());
  }
  return out;
}

}  // namespace pm

namespace pm {
std::string to_compact(const ojson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace pm
