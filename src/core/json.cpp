#include "core/json.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace pm {
namespace {

struct DuplicateKey {
  std::string key;
};

// Builds the document like nlohmann's own DOM parser, refusing a key given twice in one object.
template <class J>
class StrictSax {
 public:
  explicit StrictSax(J& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) { return dom_.number_float(v, s); }
  bool string(typename J::string_t& v) { return dom_.string(v); }
  bool binary(typename J::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(typename J::string_t& k) {
    auto& seen = keys_.back();
    if (seen.size() < 32) {
      if (std::find(seen.begin(), seen.end(), k) != seen.end()) return duplicate(k);
    } else if (!big_.empty() && big_.back().first == keys_.size() && big_.back().second.count(k)) {
      return duplicate(k);
    }
    seen.push_back(k);
    if (seen.size() == 32)
      big_.emplace_back(keys_.size(), std::set<std::string>(seen.begin(), seen.end()));
    else if (seen.size() > 32)
      big_.back().second.insert(k);
    return dom_.key(k);
  }
  bool end_object() {
    if (!big_.empty() && big_.back().first == keys_.size()) big_.pop_back();
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t pos, const std::string& tok, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return dom_.parse_error(pos, tok, ex);
  }

  const std::string& error() const { return error_; }

 private:
  bool duplicate(const std::string& k) {
    error_ = "duplicate key `" + k + "`";
    return false;
  }
  nlohmann::detail::json_sax_dom_parser<J> dom_;
  std::vector<std::vector<std::string>> keys_;
  std::vector<std::pair<std::size_t, std::set<std::string>>> big_;  // objects past 32 keys
  std::string error_;
};

template <class J>
Result<J> parse_strict_impl(std::string_view text) {
  J root;
  StrictSax<J> sax(root);
  bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!ok) return Err(sax.error().empty() ? std::string("unreadable JSON") : sax.error());
  return root;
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
