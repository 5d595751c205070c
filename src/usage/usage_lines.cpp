/*
 * Picks the agent's replies out of a block of log text and adds their usage to a ScanDelta.
 * LineScanner::block searches for the word "assistant" in quotes and hands each line holding it to
 * LineScanner::line; the word may stand anywhere, so the parsed `type` decides. A line goes
 * through simdjson first and through nlohmann only if that fails. Both readers must fill LineUsage
 * by the same rules, since the lines of one reply may take different paths. The parser is reused
 * from line to line, so one scanner cannot serve two threads at once.
 */
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>

#include "core/json.hpp"
#include "core/text.hpp"
#include "usage/usage_parts.hpp"

namespace pm::usage_parts {
namespace {

constexpr std::string_view kAssistantNeedle = "\"assistant\"";

// The first `"assistant"` in [p, end), or null. Sixteen places at a time, by three of its bytes
// (`"a` and the closing quote, rare together in a log's prose), each hit checked whole: most of
// a log's bytes are prose of lines that are not replies, and memmem goes through them at about a
// third of this speed.
const char* find_assistant(const char* p, const char* end) {
  constexpr std::size_t n = kAssistantNeedle.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), a = _mm_set1_epi8('a');
  // The needle has 11 bytes, so the third load starts at p + 10 and ends at p + 25: 26 bytes must
  // be left.
  for (; end - p >= static_cast<std::ptrdiff_t>(16 + n - 1); p += 16) {
    __m128i first = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), quote);
    __m128i second = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), a);
    __m128i last = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1)), quote);
    auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(first, second), last)));
    // Lowest bit first, so the earliest match wins. Hits 0b0101 test place 0, then clearing that
    // bit leaves place 2.
    for (; hits; hits &= hits - 1) {
      const char* at = p + __builtin_ctz(hits);
      if (std::memcmp(at, kAssistantNeedle.data(), n) == 0) return at;
    }
  }
#endif
  // Takes the rest that is too short for the loop, or everything without SSE2. No match is lost
  // between the two: each round has tested all starts from p to p + 15.
  return static_cast<const char*>(memmem(p, end - p, kAssistantNeedle.data(), n));
}

// The key of a reply: its message id with the request id of the line. The lowest bit is left
// for the scan to tell "usage counted" from "sub-agent answer counted".
std::uint64_t reply_key(std::string_view message_id, std::string_view request_id) {
  std::hash<std::string_view> hash;
  std::uint64_t a = hash(message_id), b = hash(request_id);
  // The mix is not symmetric, so the two ids cannot simply trade places. Clearing the lowest bit
  // turns 7 into 6.
  return (a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2))) & ~std::uint64_t(1);
}

// ---- simdjson: the fast path (validates the whole line; the last of duplicate keys wins, as
// with the fallback parser)

std::uint64_t count_of(simdjson::dom::element v) {
  // get() returns an error code, so `!` means success, here and below. Negative numbers, fractions
  // and other types count as 0; integers above the signed range arrive as UINT64.
  std::int64_t i;
  if (v.type() == simdjson::dom::element_type::INT64 && !v.get_int64().get(i)) return i >= 0 ? std::uint64_t(i) : 0;
  std::uint64_t u;
  if (v.type() == simdjson::dom::element_type::UINT64 && !v.get_uint64().get(u)) return u;
  return 0;
}

// The cache writes are settled after the loop, because the fields come in any order and
// `cache_creation` overrides the older total. A total of 500 beside 200 (5m) and 300 (1h) gives
// 200 and 300; the total alone gives 500 and 0.
void read_counts(simdjson::dom::element usage, UsageCounts& c) {
  simdjson::dom::object o;
  if (usage.get_object().get(o)) return;
  bool has_creation = false;
  std::uint64_t legacy_write = 0, w5 = 0, w1 = 0;
  for (auto field : o) {
    std::string_view k = field.key;
    if (k == "input_tokens")
      c.input = count_of(field.value);
    else if (k == "cache_read_input_tokens")
      c.read = count_of(field.value);
    else if (k == "output_tokens")
      c.output = count_of(field.value);
    else if (k == "cache_creation_input_tokens")
      legacy_write = count_of(field.value);
    else if (k == "cache_creation") {
      // Set even if the value is not an object, which then means no cache writes at all rather
      // than the older total.
      has_creation = true;
      // A repeated `cache_creation` replaces the earlier one whole instead of mixing with it.
      w5 = w1 = 0;
      simdjson::dom::object cc;
      if (!field.value.get_object().get(cc))
        for (auto f : cc) {
          if (f.key == "ephemeral_5m_input_tokens")
            w5 = count_of(f.value);
          else if (f.key == "ephemeral_1h_input_tokens")
            w1 = count_of(f.value);
        }
    }
  }
  c.write_5m = has_creation ? w5 : legacy_write;
  c.write_1h = has_creation ? w1 : 0;
}

// One pass collects the fields and they are judged afterwards, since `type` may come after
// `message`. Overwriting makes the last duplicate win; the flags tell which elements were set and
// may be read.
bool read_line_fast(simdjson::dom::element doc, LineUsage& out) {
  simdjson::dom::object o;
  if (doc.get_object().get(o)) return true;
  simdjson::dom::element type, sidechain, entry, message, request;
  bool has_type = false, has_side = false, has_entry = false, has_message = false, has_request = false;
  for (auto field : o) {
    std::string_view k = field.key;
    if (k == "type")
      type = field.value, has_type = true;
    else if (k == "isSidechain")
      sidechain = field.value, has_side = true;
    else if (k == "entrypoint")
      entry = field.value, has_entry = true;
    else if (k == "message")
      message = field.value, has_message = true;
    else if (k == "requestId")
      request = field.value, has_request = true;
    else if (k == "forkedFrom")
      out.forked = true;
  }
  std::string_view s;
  if (!has_type || type.get_string().get(s) || s != "assistant") return true;
  out.assistant = true;
  bool b = false;
  // Only a JSON true counts; a missing field or the text "true" does not.
  out.sidechain = has_side && !sidechain.get_bool().get(b) && b;
  out.sdk = has_entry && !entry.get_string().get(s) && starts_with(s, "sdk");
  simdjson::dom::object m;
  if (!has_message || message.get_object().get(m)) return true;
  simdjson::dom::element usage;
  std::string_view message_id;
  bool has_id = false;
  for (auto field : m) {
    if (field.key == "model") {
      out.model = field.value.get_string().get(s) ? std::string(kUnknownModel) : std::string(s);
    } else if (field.key == "usage") {
      usage = field.value;
      out.has_usage = true;
    } else if (field.key == "id") {
      has_id = !field.value.get_string().get(message_id);
    }
  }
  if (has_id) {
    std::string_view request_id;
    // A missing or non-text request id is hashed as empty text, so lines with the same message id
    // still share a key.
    if (!has_request || request.get_string().get(request_id)) request_id = {};
    // Both ids are views into the parser's memory, which the next parse reuses, so they are hashed
    // now.
    out.reply = reply_key(message_id, request_id);
  }
  if (out.has_usage) read_counts(usage, out.counts);
  return true;
}

// ---- nlohmann: the fallback for what simdjson does not take (invalid UTF-8 once replaced,
// integers beyond 64 bits)

std::uint64_t count_of(const json& v) {
  // Unsigned first, because is_number_integer is also true for unsigned values and the signed read
  // would spoil those above its range. An integer beyond 64 bits is held as a floating-point
  // number and gives 0.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return std::max<std::int64_t>(v.get<std::int64_t>(), 0);
  return 0;
}

// False only if the text is not JSON even after the UTF-8 repair; JSON that is no reply gives true
// with `assistant` unset.
bool read_line_slow(std::string_view line, LineUsage& out) {
  auto parsed = parse_lenient(lossy_utf8(line));
  if (!parsed.ok()) return false;
  json doc = std::move(*parsed);
  if (!doc.is_object()) return true;
  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string() || type->get_ref<const std::string&>() != "assistant") return true;
  out.assistant = true;
  out.forked = doc.contains("forkedFrom");
  auto side = doc.find("isSidechain");
  out.sidechain = side != doc.end() && side->is_boolean() && side->get<bool>();
  auto entry = doc.find("entrypoint");
  out.sdk = entry != doc.end() && entry->is_string() && starts_with(entry->get_ref<const std::string&>(), "sdk");
  auto message = doc.find("message");
  if (message == doc.end() || !message->is_object()) return true;
  auto model = message->find("model");
  if (model != message->end() && model->is_string()) out.model = model->get<std::string>();
  auto id = message->find("id");
  if (id != message->end() && id->is_string()) {
    auto request = doc.find("requestId");
    std::string_view request_id;
    if (request != doc.end() && request->is_string()) request_id = request->get_ref<const std::string&>();
    out.reply = reply_key(id->get_ref<const std::string&>(), request_id);
  }
  auto usage = message->find("usage");
  if (usage == message->end()) return true;
  out.has_usage = true;
  if (!usage->is_object()) return true;
  auto get = [&](const json& o, const char* k) -> std::uint64_t {
    auto it = o.find(k);
    return it == o.end() ? 0 : count_of(*it);
  };
  UsageCounts& c = out.counts;
  c.input = get(*usage, "input_tokens");
  c.read = get(*usage, "cache_read_input_tokens");
  c.output = get(*usage, "output_tokens");
  auto cc = usage->find("cache_creation");
  if (cc != usage->end()) {
    // As in read_counts, a value that is not an object gives zeros and the older total is ignored.
    c.write_5m = cc->is_object() ? get(*cc, "ephemeral_5m_input_tokens") : 0;
    c.write_1h = cc->is_object() ? get(*cc, "ephemeral_1h_input_tokens") : 0;
  } else {
    c.write_5m = get(*usage, "cache_creation_input_tokens");
  }
  return true;
}

}  // namespace

void LineScanner::line(const char* data, std::size_t len, ScanDelta& delta) {
  if (len && data[len - 1] == '\r') --len;
  LineUsage u;
  simdjson::dom::element doc;
  // `false` tells simdjson not to copy the line into a padded buffer, so the caller must keep
  // SIMDJSON_PADDING readable bytes after it.
  if (!parser_.parse(data, len, false).get(doc)) {
    read_line_fast(doc, u);
  } else if (!read_line_slow(std::string_view(data, len), u)) {
    return;  // not JSON
  }
  if (u.assistant) delta.add(u);
}

// The block must begin at the start of a line, and a line cut off by its end is parsed as it
// stands.
void LineScanner::block(const char* data, std::size_t len, ScanDelta& delta) {
  const char* p = data;
  const char* end = data + len;
  while (p < end) {
    // Jump to the next line holding "assistant"; the others are never parsed.
    const char* hit = find_assistant(p, end);
    if (!hit) return;
    auto* nl_before = static_cast<const char*>(memrchr(p, '\n', hit - p));
    // `p` always stands at a line's start, so with no line feed between it and the hit, the line
    // begins at `p`.
    const char* start = nl_before ? nl_before + 1 : p;
    auto* nl = static_cast<const char*>(std::memchr(hit, '\n', end - hit));
    if (!nl) nl = end;
    line(start, nl - start, delta);
    // Going on after the whole line, not after the hit, keeps a line that holds the word twice
    // from being counted twice.
    p = nl + 1;
  }
}

}  // namespace pm::usage_parts
