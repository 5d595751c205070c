// Task files (Markdown with a front matter): a task read and written reads back, and writing it
// again gives the same bytes.
#include "fuzz.hpp"
#include "tasks/task.hpp"

using namespace pm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto task = parse_task_file(fuzz_text(data, size));
  if (!task) return 0;
  std::string text = task_file_text(*task);
  auto again = parse_task_file(text);
  FUZZ_CHECK(again.has_value(), "a written task cannot be read");
  FUZZ_CHECK(task_file_text(*again) == text, "a task read back writes different bytes");
  return 0;
}
