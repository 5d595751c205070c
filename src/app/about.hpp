#pragma once
// `about`: the program's version and whether the agent's two outside programs can be found.

#include <optional>
#include <string>

namespace pm {

class CommandTable;

// Node's trimmed `--version` output, " — " and its path; nothing when Node is missing, cannot
// start, fails or prints nothing.
std::optional<std::string> probe_tool_version();

void register_about_commands(CommandTable& table);

}  // namespace pm
