// The harness's program in the program's own tests (and the benchmarks): the whole command
// table, and the program's set-up and exit sequences.
#include "harness.hpp"
#include "lib.hpp"

namespace pm::test {

const HarnessRoot& harness_root() {
  static const HarnessRoot root{command_table(), [](const AppHandle& app) { return setup(app, SetupHooks{}); },
                                [](const AppHandle& app) { on_exit(app); }};
  return root;
}

}  // namespace pm::test
