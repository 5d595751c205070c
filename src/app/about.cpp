#include "app/about.hpp"

#include <filesystem>

#include "app/command_bodies.hpp"
#include "app/updater.hpp"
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

std::string node_too_old_hint(const std::string& version) {
  return "The ACP adapter needs Node " + std::to_string(kNodeMajorNeeded) + " or later: " + version +
         " lacks functions it calls. Install a newer Node from " + kNodeSiteUrl + ", then restart pellow-marsk.";
}

// The leading decimal number of `s`, which it consumes; nothing when `s` starts with no digit.
std::optional<long> take_number(std::string_view& s) {
  std::size_t n = 0;
  long value = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 9) value = value * 10 + (s[n++] - '0');
  if (n == 0 || (n < s.size() && s[n] >= '0' && s[n] <= '9')) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

}  // namespace

std::optional<bool> node_version_ok(std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  auto major = take_number(version);
  if (!major || version.empty() || version.front() != '.') return std::nullopt;
  version.remove_prefix(1);
  if (!take_number(version) || version.empty() || version.front() != '.') return std::nullopt;
  version.remove_prefix(1);
  if (!take_number(version) || (!version.empty() && version.front() != '-')) return std::nullopt;
  return *major >= kNodeMajorNeeded;
}

std::optional<NodeProbe> probe_tool_version() {
  auto node = find_node();
  if (!node) return std::nullopt;
  auto r = run_probe(*node, {"--version"});
  if (!r.ok() || r->code != 0) return std::nullopt;
  auto version = trim(lossy_utf8(r->out));
  if (version.empty()) return std::nullopt;
  return NodeProbe{version, lossy_utf8(node->string())};
}

Result<ojson> about_command(Args&) {
  ojson report = ojson::object();
  report["version"] = identity::kVersion;
  if (auto cli = find_agent_cli())
    report["claude"] = tool_check(true, lossy_utf8(cli->string()), "");
  else
    report["claude"] = tool_check(false, "not found", agent_hint());
  auto node = run_blocking([] { return probe_tool_version(); });
  if (node.ok() && node.value()) {
    const auto& found = *node.value();
    auto detail = found.version + " — " + found.path;
    auto fit = node_version_ok(found.version);
    if (!fit)
      report["node"] = tool_check(false, detail, "This program does not print a Node version. " + node_hint());
    else if (!*fit)
      report["node"] = tool_check(false, detail, node_too_old_hint(found.version));
    else
      report["node"] = tool_check(true, detail, "");
  } else
    report["node"] = tool_check(false, "not found", node_hint());
  // The release history sits beside the update manifest; the About dialog reads it itself. A copy
  // the system's package installed is updated by the package manager, not from that server: it
  // names no history, and the dialog asks the server nothing.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !std::filesystem::exists(exe.parent_path() / kPackageMarker, ec))
    report["history"] = update_origin() + "/releases/history.json";
  return report;
}

}  // namespace pm
