#pragma once
// Runs a short-lived tool and collects its standard output (the tool checks of `about`).

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace pm {

struct ProbeOutput {
  int code = 0;  // exit code, or 128 + the signal that ended it
  std::string out;
};

// Starts `program` with `args` directly (no shell), in its own session, standard input and
// standard error on /dev/null, and waits for it. The error is the system's reason it did not
// start, with its number.
Result<ProbeOutput> run_probe(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace pm
