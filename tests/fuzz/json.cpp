// The strict JSON reader: what it accepts, written in the program's form, reads back equal, the
// ordered reader agrees with it, and a general parser reads the same value. Nesting past the
// limit is refused by every reader, with the limit named.
#include "core/json.hpp"

#include "fuzz.hpp"

using namespace pm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  auto strict = parse_strict(text);
  auto ordered = parse_strict_ordered(text);
  FUZZ_CHECK(strict.ok() == ordered.ok(), "the two strict readers disagree");
  auto lenient = parse_lenient(text);
  FUZZ_CHECK(!strict.ok() || (lenient.ok() && *lenient == *strict), "the lenient reader reads another value");
  if (!lenient.ok() && lenient.error().rfind("recursion limit exceeded", 0) == 0)
    FUZZ_CHECK(!strict.ok(), "a text too deep for one reader passes another");
  if (!strict.ok()) return 0;
  FUZZ_CHECK(parse_strict(to_compact(*strict)).ok(), "the compact form of an accepted document is refused");
  auto pretty = to_pretty(*strict);
  FUZZ_CHECK(pretty.ok(), "an accepted document cannot be written");
  auto again = parse_strict(*pretty);
  FUZZ_CHECK(again.ok() && *again == *strict, "the written document reads back different");
  auto general = json::parse(text, nullptr, false);
  FUZZ_CHECK(!general.is_discarded() && general == *strict, "a general parser reads another value");
  return 0;
}
