#include "platform/probe.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace pm {

Result<ProbeOutput> run_probe(const std::filesystem::path& program, const std::vector<std::string>& args) {
  proc::SpawnSpec spec;
  // A file, never a name to look up in PATH.
  spec.program = program.string().find('/') == std::string::npos ? std::filesystem::path(".") / program : program;
  spec.argv.push_back(program.string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.err = proc::Output::Null;
  proc::Spawned child = TRY(proc::spawn(spec));

  ProbeOutput result;
  char buf[4096];
  for (;;) {
    auto n = read_some(child.out, std::span<char>(buf, sizeof buf));
    if (!n.ok() || *n == 0) break;
    result.out.append(buf, *n);
  }
  (void)child.out.close();
  // A wait that fails (SIGCHLD ignored somewhere) leaves the output to speak for the tool.
  result.code = proc::wait_child(child.pid).value_or(0);
  return result;
}

}  // namespace pm
