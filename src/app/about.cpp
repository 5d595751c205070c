#include "app/about.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/command_bodies.hpp"
#include "app/updater.hpp"
#include "core/commands.hpp"
#include "core/context.hpp"
#include "core/json.hpp"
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

std::string signin_hint() {
  return "Claude Code is not signed in, so the agent cannot answer: run claude in a terminal and sign in "
         "with /login, or put the API key the Anthropic Console gives you in ~/.claude/settings.json as "
         "\"env\": {\"ANTHROPIC_API_KEY\": \"sk-ant-…\"}, "
         "then check again.";
}

std::string key_fix(const std::string& where) {
  return "The key in " + where +
         " cannot be an API key. Put the key the Anthropic Console gave you there (it starts with sk-ant-), "
         "or remove it and sign in with /login in claude; then check again.";
}

// The variables that carry a credential the CLI sends as it is.
constexpr const char* kKeyVariables[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"};
// The variables that hand the model to another provider, which signs in on its own terms.
constexpr const char* kProviderVariables[] = {"CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                                              "CLAUDE_CODE_USE_FOUNDRY"};

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool truthy(const std::string& v) {
  auto t = trim(v);
  return !t.empty() && t != "0" && t != "false" && t != "no" && t != "off";
}

// A small JSON file of the CLI's, or nothing when it is missing, too large or unreadable: the CLI
// ignores such a file too.
std::optional<json> cli_file(const fs::path& p) {
  constexpr std::size_t kCap = 4 << 20;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(kCap + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kCap) return std::nullopt;
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

bool filled(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() && !trim(it->get<std::string>()).empty();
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

std::string key_problem(std::string_view key, bool anthropic) {
  auto k = trim(key);
  std::string lower;
  bool alnum = false, printable = true, key_chars = true;
  for (unsigned char c : k) {
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    alnum = alnum || letter_or_digit;
    printable = printable && c > 0x20 && c < 0x7f;
    key_chars = key_chars && (letter_or_digit || c == '-' || c == '_');
  }
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  // The examples people copy: "…", "...", "<your key>", "your-api-key", "sk-ant-xxxx".
  auto dash = lower.rfind('-');
  auto tail = std::string_view(lower).substr(dash == std::string::npos ? 0 : dash + 1);
  bool xs = tail.size() >= 3 && tail.find_first_not_of('x') == std::string_view::npos;
  if (!alnum || has("\xe2\x80\xa6") || has("...") || (k.front() == '<' && k.back() == '>') ||
      (has("your") && (has("key") || has("token"))) || has("placeholder") || xs)
    return "placeholder";
  if (!(anthropic ? key_chars : printable)) return "characters";
  if (!anthropic) return "";
  if (!k.starts_with("sk-ant-")) return "prefix";
  // The Console's keys run to a hundred characters and more.
  if (k.size() < 40) return "short";
  return "";
}

std::optional<AgentSignIn> find_agent_signin() {
  auto config_dir = env_text("CLAUDE_CONFIG_DIR");
  auto home = env_text("HOME");
  fs::path dir = config_dir.empty() ? fs::path(home) / ".claude" : fs::path(config_dir);
  auto settings_file = dir / "settings.json";
  std::optional<json> settings;
  if (!config_dir.empty() || !home.empty()) settings = cli_file(settings_file);
  const json* settings_env = nullptr;
  if (settings) {
    auto env = settings->find("env");
    if (env != settings->end() && env->is_object()) settings_env = &*env;
  }
  // A base address of its own sends the requests to a gateway, whose keys need not be Anthropic's.
  bool anthropic =
      trim(env_text("ANTHROPIC_BASE_URL")).empty() && !(settings_env && filled(*settings_env, "ANTHROPIC_BASE_URL"));
  // Only an API key has a shape known here; a token is the gateway's or the CLI's own.
  auto problem = [&](const char* name, const std::string& value) {
    return key_problem(value, anthropic && std::string_view(name) == "ANTHROPIC_API_KEY");
  };
  for (const char* name : kKeyVariables)
    if (auto v = env_text(name); !trim(v).empty()) return AgentSignIn{"env", name, problem(name, v)};
  for (const char* name : kProviderVariables)
    if (truthy(env_text(name))) return AgentSignIn{"provider", name, ""};
  if (config_dir.empty() && home.empty()) return std::nullopt;
  // The settings' `env` reaches the CLI's environment when it starts, and a key helper prints a key.
  if (settings) {
    if (filled(*settings, "apiKeyHelper")) return AgentSignIn{"settings", lossy_utf8(settings_file.string()), ""};
    if (auto* env = settings_env) {
      for (const char* name : kKeyVariables)
        if (filled(*env, name))
          return AgentSignIn{"settings", lossy_utf8(settings_file.string()),
                             problem(name, (*env)[name].get<std::string>())};
      for (const char* name : kProviderVariables) {
        auto v = env->find(name);
        if (v != env->end() && v->is_string() && truthy(v->get<std::string>()))
          return AgentSignIn{"settings", lossy_utf8(settings_file.string()), ""};
      }
    }
  }
  auto credentials_file = dir / ".credentials.json";
  if (auto credentials = cli_file(credentials_file)) {
    auto oauth = credentials->find("claudeAiOauth");
    if (oauth != credentials->end() && oauth->is_object() &&
        (filled(*oauth, "accessToken") || filled(*oauth, "refreshToken")))
      return AgentSignIn{"credentials", lossy_utf8(credentials_file.string()), ""};
  }
  // /login with a Console account keeps the key it made in the global config.
  auto global_file = config_dir.empty() ? fs::path(home) / ".claude.json" : dir / ".claude.json";
  if (auto global = cli_file(global_file); global && filled(*global, "primaryApiKey"))
    return AgentSignIn{"config", lossy_utf8(global_file.string()),
                       key_problem((*global)["primaryApiKey"].get<std::string>(), anthropic)};
  return std::nullopt;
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
  auto signin = run_blocking([] { return find_agent_signin(); });
  if (signin.ok() && signin.value()) {
    const auto& found = *signin.value();
    auto check = tool_check(found.problem.empty(), found.where, found.problem.empty() ? "" : key_fix(found.where));
    check["via"] = found.via;
    check["problem"] = found.problem;
    report["signin"] = std::move(check);
  } else {
    auto check = tool_check(false, "not signed in", signin_hint());
    check["via"] = "";
    check["problem"] = "";
    report["signin"] = std::move(check);
  }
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
