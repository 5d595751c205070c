// services.json: what it reads, written back, reads back equal.
#include "processes/services.hpp"

#include "fuzz.hpp"

using namespace pm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = parse_service_file(fuzz_text(data, size));
  // A refusal is a valid outcome; only accepted files must survive the round trip.
  if (!read.ok()) return 0;
  auto text = service_file_text(*read);
  FUZZ_CHECK(text.ok(), "services read cannot be written");
  auto again = parse_service_file(*text);
  // Parsed values are compared, not texts, so the layout may differ from the input's.
  FUZZ_CHECK(again.ok() && *again == *read, "the written services read back different");
  return 0;
}
