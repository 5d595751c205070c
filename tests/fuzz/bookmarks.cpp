// bookmarks.json: what it reads, written back, reads back equal.
#include "projects/bookmarks.hpp"

#include "fuzz.hpp"

using namespace pm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  auto read = parse_bookmarks(text);
  // Refused input has nothing to write back, so the properties below cover accepted bookmarks
  // only.
  if (!read.ok()) return 0;
  auto written = bookmarks_text(*read);
  FUZZ_CHECK(written.ok(), "bookmarks read cannot be written");
  auto again = parse_bookmarks(*written);
  FUZZ_CHECK(again.ok() && *again == *read, "the written bookmarks read back different");
  // Equality must hold even for odd addresses the parser lets through, so each is compared with
  // itself.
  for (const auto& b : *read) FUZZ_CHECK(same_url(b.url, b.url), "an address differs from itself");
  return 0;
}
