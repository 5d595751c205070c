#pragma once
// Deploys: a project's targets at the hosting provider (`deploys.json` in its data folder), the
// user's deploy keys (`deploy-keys.json` in the configuration folder, tokens in the vault), the
// provider's read-only REST API, and the commands of the Deploys panel.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "net/https.hpp"

namespace pm {

class CommandTable;
struct Store;

struct Target {
  std::string id, provider, name, project, team;
  std::vector<std::string> branches;
};

struct Key {
  std::string id, provider, label;
};

struct Deployment {
  std::string id, target, state, env, branch, commit, message, url;
  std::int64_t created = 0;
};

struct VercelProject {
  std::string project, name, team, team_name;
};

ojson target_to_json(const Target& t);
ojson targets_to_json(const std::vector<Target>& list);
// A target as the page or the file gives it: `id`, `provider` and `name` required, `project`,
// `team` and `branches` optional. Fails with the reader's description.
Result<Target> target_from_json(const json& v);
ojson key_to_json(const Key& k);
ojson keys_to_json(const std::vector<Key>& list);
ojson deployment_to_json(const Deployment& d);
ojson vercel_project_to_json(const VercelProject& p);

// Trimmed fields, provider lower-cased, branches trimmed without empty or repeated ones; a
// target without id, provider or project is left out.
std::vector<Target> normalize_targets(const std::vector<Target>& targets);

// The stores. Unreadable files read as empty and are set aside before a write replaces them.
Result<fs::path> deploys_path(Store& store, const std::string& project_id);
std::vector<Target> read_deploy_targets(Store& store, const std::string& project_id);
Result<std::vector<Target>> write_deploy_targets(Store& store, const std::string& project_id,
                                                 const std::vector<Target>& targets);
std::optional<fs::path> deploy_keys_path(const App& app);
std::vector<Key> read_deploy_keys(const App& app);
// Read, change and write `deploy-keys.json` under its lock ("config folder not found",
// "cannot write: …", or the change's own error).
Result<std::vector<Key>> change_deploy_keys(const App& app,
                                            const std::function<Result<void>(std::vector<Key>&)>& apply);

// The hosting provider's client.
extern const net::OutsideService kVercelApi;
struct Vercel {
  net::ServiceSettings settings;
};
Vercel vercel_client(const App& app);

std::string percent_encode(std::string_view text);
Result<json> vercel_get(const Vercel& v, const std::string& token, const std::string& address);
Result<std::string> check_vercel_key(const Vercel& v, const std::string& token);
Result<std::vector<VercelProject>> list_vercel_projects(const Vercel& v, const std::string& token);
Result<std::vector<std::string>> list_vercel_branches(const Vercel& v, const std::string& token,
                                                      const std::string& project, const std::string& team);
Deployment map_deployment(const json& element, const std::string& target_id);
Result<std::vector<Deployment>> list_deployments(const Vercel& v, const std::string& token, const Target& target,
                                                 const std::string& suffix);
Result<std::vector<Deployment>> fetch_target_deployments(const Vercel& v, const std::string& token,
                                                         const Target& target);
Result<std::string> fetch_deploy_log(const Vercel& v, const std::string& token, const Target& target,
                                     const std::string& deployment_id);
// The events' texts, one per line, cut to the last 20,000 bytes behind a marker line.
Result<std::string> assemble_build_log(const json& events);
// The same from the answer's text, read without building the document: "réponse sans
// événements" when it is JSON but not an array, "réponse illisible : …" when it is not JSON.
Result<std::string> assemble_build_log(std::string_view body);

// The keys to try for a target: its provider's, the one that last worked first.
std::vector<Key> candidate_keys(const App& app, const Target& target);

void register_deploys_commands(CommandTable& table);

}  // namespace pm
