// Environment files: the entry count is a count of lines (the file's count is the sum of its
// lines' counts), and the file-name filter never lets a path through.
#include "projects/envfiles.hpp"

#include <string>

#include "fuzz.hpp"

using namespace pm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  std::size_t whole = count_env_entries(text), sum = 0, lines = 0;
  for (std::size_t start = 0; start <= text.size();) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    sum += count_env_entries(line);
    ++lines;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  FUZZ_CHECK(whole == sum, "the count is not the sum of the lines' counts");
  FUZZ_CHECK(whole <= lines, "more entries than lines");
  FUZZ_CHECK(count_env_entries(std::string(text) + "\n") == whole, "a final line feed changes the count");
  if (env_name_accepted(text)) {
    FUZZ_CHECK(text.find('/') == std::string_view::npos && text.find('\\') == std::string_view::npos,
               "a name with a separator is accepted");
    FUZZ_CHECK(text != "." && text != "..", "a dot folder is accepted");
  }
  return 0;
}
