#pragma once
// `about`: the program's version, whether the agent's two outside programs can be found, and
// whether the agent's CLI has a sign-in to answer with.

#include <optional>
#include <string>
#include <string_view>

namespace pm {

// The oldest Node major version the shipped adapter runs on. Its package declares 22, yet it runs
// on 20 (the tests run it there) and 22; on 18 it starts and answers a plain turn, but its agent
// library's settings handling calls Array.prototype.toSorted, which came with Node 20.
inline constexpr int kNodeMajorNeeded = 20;

// Whether Node's `--version` text ("v20.1.0", "v22.0.0-nightly…") names a release the adapter
// runs on; nothing when the text names no version.
std::optional<bool> node_version_ok(std::string_view version);

// Node's trimmed `--version` output, " — " and its path; nothing when Node is missing, cannot
// start, fails or prints nothing.
struct NodeProbe {
  std::string version, path;
};
std::optional<NodeProbe> probe_tool_version();

// Where the agent CLI will find its credentials, looked up as the CLI does and without asking any
// service: an API key or token in the environment, a third-party provider chosen there, a key or
// key helper in its settings' `env`, its sign-in file, or the key its /login keeps in its global
// config. `via` names the kind ("env", "provider", "settings", "credentials", "config"); `where`
// the variable or the file; `problem` why the key found cannot be a key (see `key_problem`), empty
// when it can. Nothing when the CLI has none: its first turn would be refused.
struct AgentSignIn {
  std::string via, where, problem;
};
std::optional<AgentSignIn> find_agent_signin();

// Why `key` cannot be a key the CLI's requests are accepted with, told from its shape alone:
// "placeholder" (an example's "…" or the like), "characters" (a space, quote or accent no key has),
// "prefix" (an Anthropic key starts with "sk-ant-") or "short" (a cut paste); empty when it may be
// one. `anthropic` is whether the key goes to Anthropic's own API: a gateway's keys are its own, so
// only the first two are looked for then.
std::string key_problem(std::string_view key, bool anthropic);

}  // namespace pm
