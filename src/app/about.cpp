#include "app/about.hpp"

#include "core/commands.hpp"
#include "core/context.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "identity.hpp"
#include "platform/agent_tools.hpp"
#include "platform/probe.hpp"

namespace pm {
namespace {

ojson tool_check(bool ok, const std::string& detail, const std::string& fix) {
  ojson o = ojson::object();
  o["ok"] = ok;
  o["detail"] = detail;
  o["fix"] = fix;
  return o;
}

std::string agent_hint() {
  return std::string("Install it from ") + kAgentDownloadUrl + ", then restart pellow-marsk.";
}

std::string node_hint() {
  return std::string("The ACP adapter runs on Node. Install it from ") + kNodeSiteUrl + ", then restart pellow-marsk.";
}

}  // namespace

std::optional<std::string> probe_tool_version() {
  auto node = find_node();
  if (!node) return std::nullopt;
  auto r = run_probe(*node, {"--version"});
  if (!r.ok() || r->code != 0) return std::nullopt;
  auto version = trim(lossy_utf8(r->out));
  if (version.empty()) return std::nullopt;
  return version + " — " + lossy_utf8(node->string());
}

void register_about_commands(CommandTable& table) {
  table.async("about", [](Args&) -> Result<ojson> {
    ojson report = ojson::object();
    report["version"] = identity::kVersion;
    if (auto cli = find_agent_cli())
      report["claude"] = tool_check(true, lossy_utf8(cli->string()), "");
    else
      report["claude"] = tool_check(false, "not found", agent_hint());
    auto node = run_blocking([] { return probe_tool_version(); });
    if (node.ok() && node.value())
      report["node"] = tool_check(true, *node.value(), "");
    else
      report["node"] = tool_check(false, "not found", node_hint());
    // The release history sits beside the update manifest; the About dialog reads it itself.
    report["history"] = update_origin() + "/releases/history.json";
    return report;
  });
}

}  // namespace pm
