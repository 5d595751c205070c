#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/about.hpp"
#include "harness.hpp"
#include "platform/agent_tools.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Sets an environment variable for the life of the object.
struct EnvVar {
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

fs::path script(const fs::path& folder, const std::string& name, const std::string& body) {
  auto p = folder / name;
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

}  // namespace

TEST(About, ReportsTheFakeAgentAndEachNodeOutcome) {
  Harness h;
  auto bin = h.env.dir.path / "bin";
  auto claude = script(h.env.dir.path / "elsewhere", "claude", "exit 0");
  EnvVar cli("CLAUDE_CODE_EXECUTABLE", claude.string());
  struct Case {
    const char* body;
    bool ok;
    std::string detail;
    std::string fix;
  };
  const std::string node = (bin / "node").string();
  const std::string missing =
      "The ACP adapter runs on Node. Install it from https://nodejs.org, then restart pellow-marsk.";
  for (const Case& c : {
           Case{"echo '  v22.3.0  '", true, "v22.3.0 — " + node, ""},
           Case{"printf 'v20.1.0\\r\\n'", true, "v20.1.0 — " + node, ""},
           // Debian 12's own Node: found, and named too old, with the reason.
           Case{"echo v18.19.0", false, "v18.19.0 — " + node,
                "The ACP adapter needs Node 20 or later: v18.19.0 lacks functions it calls. Install a newer Node from "
                "https://nodejs.org, then restart pellow-marsk."},
           Case{"echo hello", false, "hello — " + node, "This program does not print a Node version. " + missing},
           Case{"echo v20.0.0; exit 1", false, "not found", missing},
           Case{"exit 0", false, "not found", missing},
           Case{"echo '   '", false, "not found", missing},
       }) {
    script(bin, "node", c.body);
    EnvVar path("PATH", bin.string());
    auto r = h.call("about");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["version"], "0.4.11");
    EXPECT_EQ((*r)["claude"].dump(), ojson({{"ok", true}, {"detail", claude.string()}, {"fix", ""}}).dump());
    EXPECT_EQ((*r)["node"]["ok"], c.ok) << c.body;
    EXPECT_EQ((*r)["node"]["detail"], c.detail) << c.body;
    EXPECT_EQ((*r)["node"]["fix"], c.fix) << c.body;
  }
}

// The shipped adapter runs on Node 20 and later (18 lacks a function its agent library calls).
TEST(About, NodeVersionsAgainstWhatTheAdapterNeeds) {
  struct Case {
    const char* version;
    std::optional<bool> ok;
  };
  for (const Case& c : {
           Case{"v18.19.0", false},  // Debian 12's nodejs
           Case{"v18.20.8", false},
           Case{"v19.9.0", false},
           Case{"v20.0.0", true},
           Case{"v20.20.2", true},
           Case{"v22.24.0", true},
           Case{"v24.1.0", true},
           Case{"v100.0.0", true},
           Case{"20.11.1", true},  // without the v
           Case{"v22.0.0-nightly20240101abcdef", true},
           Case{"v21.0.0-rc.1", true},
           Case{"v8.17.0", false},
           Case{"v2.0.0", false},  // not 20: digits, not a prefix
           Case{"v200000000000.0.0", std::nullopt},
           Case{"", std::nullopt},
           Case{"v", std::nullopt},
           Case{"v22", std::nullopt},
           Case{"v22.1", std::nullopt},
           Case{"v22.1.", std::nullopt},
           Case{"v22.x.0", std::nullopt},
           Case{"v22.1.0 extra", std::nullopt},
           Case{"V22.1.0", std::nullopt},
           Case{"node v22.1.0", std::nullopt},
           Case{"-22.1.0", std::nullopt},
       }) {
    EXPECT_EQ(node_version_ok(c.version), c.ok) << c.version;
  }
}

TEST(About, MissingAgentGivesItsHint) {
  Harness h;
  EnvVar cli("CLAUDE_CODE_EXECUTABLE", (h.env.dir.path / "nowhere" / "claude").string());
  EnvVar path("PATH", (h.env.dir.path / "empty").string());
  auto r = h.call("about");
  ASSERT_TRUE(r.ok());
  // /usr/local/bin and /usr/bin may still hold a real one on this machine.
  if (!fs::exists("/usr/local/bin/claude") && !fs::exists("/usr/bin/claude")) {
    EXPECT_EQ((*r)["claude"]["ok"], false);
    EXPECT_EQ((*r)["claude"]["detail"], "not found");
    EXPECT_EQ((*r)["claude"]["fix"],
              "Install it from https://claude.com/product/claude-code, then restart pellow-marsk.");
  }
}

TEST(AgentTools, SearchOrderAndWhatCountsAsAFile) {
  TempEnv env;
  auto a = env.dir.path / "a", b = env.dir.path / "b";
  fs::create_directories(a / "claude");  // a folder named like the tool is skipped
  script(b, "claude", "exit 0");
  auto home_bin = script(env.home / ".local" / "bin", "claude", "exit 0");
  {
    EnvVar path("PATH", a.string() + ":" + b.string());
    EXPECT_EQ(search_path("claude"), b / "claude");
    EXPECT_EQ(find_agent_cli(), b / "claude");  // PATH before ~/.local/bin
    EnvVar cli("CLAUDE_CODE_EXECUTABLE", home_bin.string());
    EXPECT_EQ(find_agent_cli(), home_bin);
  }
  {
    EnvVar path("PATH", a.string());
    EnvVar cli("CLAUDE_CODE_EXECUTABLE", (env.dir.path / "missing").string());  // ignored
    EXPECT_EQ(find_agent_cli(), home_bin);
  }
}

// The sign-in the CLI will use, found where the CLI looks, in its order; none, or only a file it
// would not read, is reported with how to sign in; a key that cannot be one is named as such.
TEST(About, SignInWhereTheCliLooksForIt) {
  Harness h;
  auto home = h.env.dir.path / "signin-home";
  auto dir = home / ".claude";
  EnvVar home_var("HOME", home.string());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::pair<fs::path, std::string>> files;
    std::string via, where, problem = "";
  };
  const std::string key = "sk-ant-api03-" + std::string(80, 'Q') + "_-AA";
  const auto settings = dir / "settings.json", credentials = dir / ".credentials.json", global = home / ".claude.json";
  auto settings_env = [&](const std::string& body) { return std::pair{settings, R"({"env":{)" + body + "}}"}; };
  for (const Case& c : {
           Case{"nothing", {}, {}, "", ""},
           Case{"key in the environment", {{"ANTHROPIC_API_KEY", key}}, {}, "env", "ANTHROPIC_API_KEY"},
           Case{"blank key", {{"ANTHROPIC_API_KEY", "  "}}, {}, "", ""},
           Case{"token in the environment", {{"CLAUDE_CODE_OAUTH_TOKEN", "t"}}, {}, "env", "CLAUDE_CODE_OAUTH_TOKEN"},
           Case{"another provider", {{"CLAUDE_CODE_USE_BEDROCK", "1"}}, {}, "provider", "CLAUDE_CODE_USE_BEDROCK"},
           Case{"provider turned off", {{"CLAUDE_CODE_USE_VERTEX", "0"}}, {}, "", ""},
           Case{"settings env",
                {},
                {settings_env(R"("ANTHROPIC_API_KEY":")" + key + "\"")},
                "settings",
                settings.string()},
           Case{"key helper", {}, {{settings, R"({"apiKeyHelper":"/bin/echo sk"})"}}, "settings", settings.string()},
           Case{"settings without a key", {}, {settings_env(R"("FOO":"1")")}, "", ""},
           Case{"signed in",
                {},
                {{credentials, R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r"}})"}},
                "credentials",
                credentials.string()},
           Case{"signed out file", {}, {{credentials, R"({"claudeAiOauth":null})"}}, "", ""},
           Case{"broken file", {}, {{credentials, R"({"claudeAiOauth":{"accessToken":"a")"}}, "", ""},
           Case{"console key",
                {},
                {{global, R"({"primaryApiKey":")" + key + R"(","numStartups":2})"}},
                "config",
                global.string()},
           Case{"config without key", {}, {{global, R"({"numStartups":2})"}}, "", ""},
           // The manual's own example, copied as printed.
           Case{"placeholder in the settings",
                {},
                {settings_env(R"("ANTHROPIC_API_KEY":"…")")},
                "settings",
                settings.string(),
                "placeholder"},
           Case{"cut key in the environment",
                {{"ANTHROPIC_API_KEY", "sk-ant-api03-abc"}},
                {},
                "env",
                "ANTHROPIC_API_KEY",
                "short"},
           Case{"placeholder console key",
                {},
                {{global, R"({"primaryApiKey":"..."})"}},
                "config",
                global.string(),
                "placeholder"},
           // A gateway's key has its own shape: only what no key can be is refused.
           Case{"gateway key in the environment",
                {{"ANTHROPIC_API_KEY", "sk-test-loopback"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}},
                {},
                "env",
                "ANTHROPIC_API_KEY"},
           Case{"gateway named in the settings",
                {},
                {settings_env(R"("ANTHROPIC_API_KEY":"gw-1","ANTHROPIC_BASE_URL":"http://127.0.0.1:9")")},
                "settings",
                settings.string()},
           Case{"placeholder for a gateway",
                {{"ANTHROPIC_API_KEY", "<your key>"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}},
                {},
                "env",
                "ANTHROPIC_API_KEY",
                "placeholder"},
       }) {
    fs::remove_all(home);
    fs::create_directories(dir);
    for (const auto& [p, text] : c.files) write_file(p, text);
    std::vector<std::unique_ptr<EnvVar>> vars;
    for (const char* name :
         {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
          "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "CLAUDE_CONFIG_DIR", "ANTHROPIC_BASE_URL"}) {
      vars.push_back(std::make_unique<EnvVar>(name, ""));
      ::unsetenv(name);
    }
    for (const auto& [name, value] : c.env) vars.push_back(std::make_unique<EnvVar>(name.c_str(), value));
    auto r = h.call("about");
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& s = (*r)["signin"];
    EXPECT_EQ(s["ok"], !c.via.empty() && c.problem.empty()) << c.name;
    EXPECT_EQ(s["via"], c.via) << c.name;
    EXPECT_EQ(s["problem"], c.problem) << c.name;
    if (c.via.empty()) {
      EXPECT_EQ(s["detail"], "not signed in") << c.name;
      EXPECT_NE(s["fix"].get<std::string>().find("/login"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(s["detail"], c.where) << c.name;
      EXPECT_EQ(s["fix"].get<std::string>().empty(), c.problem.empty()) << c.name;
    }
    while (!vars.empty()) vars.pop_back();
  }
  // CLAUDE_CONFIG_DIR moves the files the CLI reads, its global config with them.
  fs::remove_all(home);
  auto other = h.env.dir.path / "signin-other";
  fs::create_directories(other);
  write_file(other / ".claude.json", R"({"primaryApiKey":"sk-ant-api03-)" + std::string(90, 'z') + R"("})");
  EnvVar moved("CLAUDE_CONFIG_DIR", other.string());
  auto r = h.call("about");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["signin"]["via"], "config");
  EXPECT_EQ((*r)["signin"]["detail"], (other / ".claude.json").string());
  EXPECT_EQ((*r)["signin"]["ok"], true);
}

// What a key's shape alone gives away, for Anthropic's API and for a gateway.
TEST(About, KeyShapes) {
  const std::string real = "sk-ant-api03-" + std::string(93, 'k') + "AA";
  struct Case {
    std::string key;
    std::string anthropic, gateway;
  };
  for (const Case& c : {
           Case{real, "", ""},
           Case{"  " + real + "\n", "", ""},
           Case{"…", "placeholder", "placeholder"},
           Case{"sk-ant-…", "placeholder", "placeholder"},
           Case{"sk-ant-api03-...", "placeholder", "placeholder"},
           Case{"<your-api-key>", "placeholder", "placeholder"},
           Case{"YOUR_API_KEY", "placeholder", "placeholder"},
           Case{"sk-ant-xxxxxxxx", "placeholder", "placeholder"},
           Case{"\"\"", "placeholder", "placeholder"},
           Case{real.substr(0, 50) + " " + real.substr(50), "characters", "characters"},
           Case{"sk-ant-api03-" + std::string(60, 'k') + "é", "characters", "characters"},
           Case{"\"" + real + "\"", "characters", ""},
           Case{"eyJhbGciOi.J9.sig", "characters", ""},
           Case{"sk-proj-" + std::string(100, 'k'), "prefix", ""},
           Case{"sk-ant-api03-abcdef", "short", ""},
           Case{"sk-test-loopback", "prefix", ""},
       }) {
    EXPECT_EQ(key_problem(c.key, true), c.anthropic) << c.key;
    EXPECT_EQ(key_problem(c.key, false), c.gateway) << c.key;
  }
}
