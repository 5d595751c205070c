// The project registry (projects.json): what it reads, written back, reads back equal.
#include "fuzz.hpp"
#include "projects/projects.hpp"

using namespace pm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = parse_registry(fuzz_text(data, size));
  if (!read.ok()) return 0;
  auto text = registry_text(*read);
  FUZZ_CHECK(text.ok(), "a registry read cannot be written");
  auto again = parse_registry(*text);
  FUZZ_CHECK(again.ok() && *again == *read, "the written registry reads back different");
  return 0;
}
