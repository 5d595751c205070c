// captures.md: any text is cut into sections without fault, and a capture written as a section
// reads back as one capture with its text (line ends as the file keeps them: CR LF becomes LF).
#include "tasks/captures.hpp"

#include <string>
#include <vector>

#include "core/text.hpp"
#include "fuzz.hpp"

using namespace pm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  (void)parse_captures(text);
  if (!is_valid_utf8(text)) return 0;  // the page sends text
  // The fields, separated by NUL bytes: text, url, service, spot, data, shot, task.
  std::vector<std::string> fields(7);
  std::size_t f = 0;
  for (char c : text) {
    if (c == '\0') {
      if (++f == fields.size()) break;
    } else {
      fields[f] += c;
    }
  }
  CaptureInput in{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
  if (trim(in.text).empty()) return 0;
  auto read = parse_captures(capture_section(in, "2026-01-02 03:04:05"));
  FUZZ_CHECK(read.size() == 1, "a capture written reads back as another number of sections");
  FUZZ_CHECK(read[0].stamp == "2026-01-02 03:04:05", "the stamp reads back different");
  std::string expected;
  for (std::size_t i = 0; i < in.text.size(); ++i)
    if (!(in.text[i] == '\r' && (i + 1 == in.text.size() || in.text[i + 1] == '\n'))) expected += in.text[i];
  FUZZ_CHECK(read[0].text == trim(expected), "the text reads back different");
  return 0;
}
