// The agent client's output reader, one line of the adapter's output at a time: whatever the
// adapter writes, a reply reaches the request waiting under its own id and no other, a request
// takes one reply at most, the turn text grows only by the text of agent message chunks, calls
// come out with their own method and params, and no line makes the reader throw (it runs on a
// thread of its own, where an exception ends the program).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "agent/channel.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz.hpp"

using namespace pm;
using acp::LineTaken;

namespace {

constexpr std::int64_t kWaiting[] = {0, 1, 2, 3, -1, std::numeric_limits<std::int64_t>::max()};

// The text an agent message chunk adds, read apart from the reader's own walk.
std::string chunk_text(const json& message) {
  static const json::json_pointer kind("/params/update/sessionUpdate");
  static const json::json_pointer text("/params/update/content/text");
  if (!message.contains(kind) || message.at(kind) != "agent_message_chunk" || !message.contains(text)) return {};
  const json& t = message.at(text);
  return t.is_string() ? t.get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  acp::Channel ch{FileHandle{}};
  // A turn is open, as while a prompt runs: its message chunks grow the turn's text (between
  // turns nothing is kept).
  ch.turns_open.emplace_back("prompt", false);
  std::map<std::int64_t, std::shared_ptr<acp::Slot>> waiting;
  for (auto id : kWaiting) waiting[id] = ch.pending.add(id);

  auto input = fuzz_text(data, size);
  std::size_t pos = 0;
  while (pos < input.size()) {
    auto nl = input.find('\n', pos);
    std::string raw(input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? input.size() : nl + 1;

    std::string text_before = ch.turn_text;
    LineTaken got;
    try {
      got = acp::take_line(ch, raw);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      FUZZ_CHECK(false, "a line made the reader throw");
    }
    if (got.kind == LineTaken::Kind::End) {
      FUZZ_CHECK(!is_valid_utf8(raw), "a UTF-8 line ended the stream");
      break;
    }
    // The program's reader for peers (the JSON driver checks it against the library's parser,
    // which also takes a NUL byte for the end of the text and any depth).
    auto read = parse_lenient(trim(raw));
    json message = read.ok() ? std::move(*read) : json(json::value_t::discarded);
    FUZZ_CHECK((got.kind == LineTaken::Kind::NotJson) == (!trim(raw).empty() && message.is_discarded()),
               "a line taken for JSON or not against the parser");

    if (got.kind == LineTaken::Kind::Reply) {
      FUZZ_CHECK(message.is_object() && message["id"].is_number_integer() && message["id"] == got.id,
                 "a reply under another id than its own");
      auto slot = waiting.find(got.id);
      FUZZ_CHECK(got.routed == (slot != waiting.end()), "a reply routed to no request, or to one not waiting");
      if (slot != waiting.end()) {
        auto reply = slot->second->wait(std::chrono::milliseconds(0));
        FUZZ_CHECK(reply.has_value(), "a routed reply not in its slot");
        bool error = message.contains("error");
        json expected = error ? message["error"] : message.contains("result") ? message["result"] : json(nullptr);
        FUZZ_CHECK(reply->error == error && reply->value == expected, "a reply carried another value");
        waiting.erase(slot);
      }
    }
    if (got.kind == LineTaken::Kind::Request || got.kind == LineTaken::Kind::Notification) {
      FUZZ_CHECK(message.is_object() && message["method"].is_string() && message["method"] == got.method,
                 "a call with another method than its own");
      json params = message.contains("params") ? message["params"] : json(nullptr);
      FUZZ_CHECK(params == got.params, "a call with other params than its own");
    }
    if (got.kind == LineTaken::Kind::Request)
      FUZZ_CHECK(message["id"].is_number_integer() && message["id"] == got.id, "a request under another id");
    std::string grown = got.kind == LineTaken::Kind::Notification ? text_before + chunk_text(message) : text_before;
    FUZZ_CHECK(ch.turn_text == grown, "the turn text grew by something other than a message chunk");
  }
  // The slots still waiting hold nothing, whatever came (a reply put in the wrong slot shows
  // here, or as another value when that slot's own reply comes).
  for (auto& [id, slot] : waiting)
    FUZZ_CHECK(!slot->wait(std::chrono::milliseconds(0)), "a request answered by a line not its reply");
  ch.pending.close();
  return 0;
}
