// prefs.json and settings.json (flat maps of text): what they read, written back, reads back equal.
#include "projects/prefs.hpp"

#include "fuzz.hpp"

using namespace pm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = parse_string_map(fuzz_text(data, size));
  if (!read.ok()) return 0;
  auto text = string_map_text(*read);
  FUZZ_CHECK(text.ok(), "a map read cannot be written");
  auto again = parse_string_map(*text);
  FUZZ_CHECK(again.ok() && *again == *read, "the written map reads back different");
  return 0;
}
