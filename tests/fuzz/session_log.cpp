// The agent's session logs (JSON lines, read from a file): the usage scan stops just past a
// line feed and never past the end, reading on from there adds nothing, and the summary and
// the tail read without fault and within their limits.
#include <unistd.h>

#include <fstream>
#include <string>

#include "fuzz.hpp"
#include "usage/sessions.hpp"
#include "usage/usage.hpp"

using namespace pm;

namespace {
fs::path log_file() {
  static fs::path file = [] {
    fs::path dir = fs::temp_directory_path() / ("pm-fuzz-session-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / "0123abcd-0000-4000-8000-000000000000.jsonl";
  }();
  return file;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  fs::path file = log_file();
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));

  SessionScan scan;
  scan_session_usage(file, scan);
  FUZZ_CHECK(scan.offset <= size, "the scan went past the end");
  FUZZ_CHECK(scan.offset == 0 || text[scan.offset - 1] == '\n', "the scan stopped inside a line");
  FUZZ_CHECK(scan.offset == 0 || text.find('\n', scan.offset) == std::string_view::npos,
             "the scan stopped before the last line feed");
  auto counts = scan.counts;
  scan_session_usage(file, scan);
  FUZZ_CHECK(scan.counts == counts, "reading on from the offset added usage");

  (void)read_session_summary(file);
  auto tail = read_session_tail(file, 1 << 16, 5);
  FUZZ_CHECK(tail.size() <= 5, "the tail holds more than its limit");
  return 0;
}
