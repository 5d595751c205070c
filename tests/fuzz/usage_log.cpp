// usage.jsonl lines: an entry read, written as a line, reads back equal.
#include "fuzz.hpp"
#include "usage/usage.hpp"

using namespace pm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entry = parse_entry(fuzz_text(data, size));
  if (!entry) return 0;
  auto again = parse_entry(to_compact(entry_json(*entry)));
  FUZZ_CHECK(again.has_value(), "an entry written cannot be read");
  FUZZ_CHECK(again->at == entry->at && again->label == entry->label && again->model == entry->model &&
                 again->counts == entry->counts,
             "an entry reads back different");
  return 0;
}
