// The deploy commands: targets and keys (synchronous), key registration, discovery, deployment
// status and build logs (on the blocking pool).

#include "core/commands.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "deploys/deploys.hpp"
#include "projects/projects.hpp"
#include "vault/vault.hpp"

namespace pm {
namespace {

// Which key last worked for a target (by target id), for this run of the program only.
struct LastWorkingKey {
  std::mutex m;
  std::map<std::string, std::string> by_target;
};

// Created on first use and not freed, so a worker thread that is still running at exit can reach
// the map and its mutex.
LastWorkingKey& last_working_key() {
  static LastWorkingKey* k = new LastWorkingKey();
  return *k;
}

void remember_key(const std::string& target_id, const std::string& key_id) {
  auto& k = last_working_key();
  std::lock_guard lock(k.m);
  k.by_target[target_id] = key_id;
}

// Also the answer when keys are stored but none belongs to the target's provider, since
// candidate_keys filters on it.
const char* const kNoKey = "aucune clé — ajoute-en une dans le panneau";

// Tries the target's keys in order, the first success remembered. When every key fails, the
// failure of a lone key is told as it is; with several, each key's failure is told after its
// label, so that the person knows which key to replace (one revoked, another rate-limited).
template <class T>
Result<T> with_keys(const App& app, const Target& target,
                    const std::function<Result<T>(const std::string& token)>& call) {
  auto keys = candidate_keys(app, target);
  if (keys.empty()) return Err(kNoKey);
  std::vector<std::string> failures;
  for (const auto& key : keys) {
    auto token = deploy_key_token(key.id);
    // A token that cannot be read counts as that key's failure, and the loop goes on to the next
    // key.
    auto r = token.ok() ? call(*token) : Result<T>(Err(token.error()));
    if (r.ok()) {
      // Noted before returning, so that candidate_keys puts this key first the next time the
      // target is asked for. The keys after it are not tried.
      remember_key(target.id, key.id);
      return r;
    }
    // With one key the text is just "error"; with two, labelled A and B, the joined answer reads
    // "clé « A » : error ; clé « B » : error".
    failures.push_back(keys.size() == 1 ? r.error() : "clé « " + key.label + " » : " + r.error());
  }
  std::string all;
  for (const auto& f : failures) all += (all.empty() ? "" : " ; ") + f;
  return Err(all);
}

// The provider is checked before any key is read, so an unknown provider is reported as such and
// not as a lack of keys.
Result<std::vector<Deployment>> fetch_target(const App& app, const Vercel& v, const Target& target) {
  if (target.provider != "vercel") return Err("fournisseur inconnu : " + target.provider);
  return with_keys<std::vector<Deployment>>(
      app, target, [&](const std::string& token) { return fetch_target_deployments(v, token, target); });
}

// Fetches the targets one after the other. A target that fails adds a line to `errors` under its
// name and the others still give their rows, so an answer can carry both deployments and errors.
ojson deploys_report(const App& app, const std::vector<Target>& targets) {
  Vercel v = vercel_client(app);
  std::vector<Deployment> rows;
  ojson errors = ojson::array();
  for (const auto& t : targets) {
    auto found = fetch_target(app, v, t);
    if (found.ok())
      rows.insert(rows.end(), found->begin(), found->end());
    else
      errors.push_back(t.name + " : " + found.error());
  }
  // Newest first across all targets; the stable sort keeps deployments created at the same time in
  // target order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Deployment& a, const Deployment& b) { return a.created > b.created; });
  ojson list = ojson::array();
  for (const auto& d : rows) list.push_back(deployment_to_json(d));
  return ojson{{"list", list}, {"errors", errors}};
}

// Takes the current time in milliseconds, or one more than the highest numeric id if that is
// larger. At time 1000 with stored ids "1000" and "1004", the ids tried give 1001 and then 1005,
// and "1005" is returned.
std::string next_key_id(const std::vector<Key>& keys) {
  std::int64_t id = std::max<std::int64_t>(now_ms(), 0);
  // Two adds in one millisecond must not share a vault entry.
  for (const auto& k : keys) {
    // Ids that are not plain digits cannot collide with a numeric one and are skipped. At most 18
    // digits keeps stoll and the + 1 within 64 bits; the empty check is needed because
    // find_first_not_of finds nothing wrong in an empty id.
    if (k.id.empty() || k.id.size() > 18 || k.id.find_first_not_of("0123456789") != std::string::npos) continue;
    id = std::max<std::int64_t>(id, std::stoll(k.id) + 1);
  }
  return std::to_string(id);
}

// Has the provider check the token first, and the label it answers with identifies the account. A
// stored key with the same provider and label is replaced, not doubled. The order matters: new
// token into the vault, then the list written, then the old tokens deleted, so a failure on the
// way leaves the earlier keys with their tokens.
Result<ojson> add_key(const App& app, const std::string& provider, const std::string& token) {
  std::string label = TRY(check_vercel_key(vercel_client(app), token));
  std::vector<Key> replaced;
  std::optional<std::string> stored;
  auto written = change_deploy_keys(app, [&](std::vector<Key>& keys) -> Result<void> {
    std::string id = next_key_id(keys);  // past the replaced keys' ids too
    auto same_account = [&](const Key& k) { return k.provider == provider && k.label == label; };
    std::copy_if(keys.begin(), keys.end(), std::back_inserter(replaced), same_account);
    std::erase_if(keys, same_account);
    TRY(store_deploy_token(id, token));
    // Set only once the token is in the vault: if storing it fails, the cleanup below has nothing
    // to delete.
    stored = id;
    keys.push_back(Key{id, provider, label});
    return {};
  });
  if (!written.ok()) {
    // The list was not written, so no entry would ever name this token; it is taken out of the
    // vault again.
    if (stored) delete_deploy_token(*stored);
    return Err(written.error());
  }
  for (const auto& r : replaced) delete_deploy_token(r.id);
  return keys_to_json(*written);
}

}  // namespace

// Drops the keys of other providers, then moves the remembered key to the front while the rest
// keep their stored order: A, B, C with C remembered becomes C, A, B. A remembered key that has
// since been removed matches nothing and changes nothing.
std::vector<Key> candidate_keys(const App& app, const Target& target) {
  std::vector<Key> keys = read_deploy_keys(app);
  std::erase_if(keys, [&](const Key& k) { return k.provider != target.provider; });
  auto& k = last_working_key();
  std::lock_guard lock(k.m);
  if (auto it = k.by_target.find(target.id); it != k.by_target.end())
    std::stable_partition(keys.begin(), keys.end(), [&](const Key& key) { return key.id == it->second; });
  return keys;
}

namespace {

Result<ojson> deploys_read_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto project_id = TRY(a.str("projectId"));
  return targets_to_json(read_deploy_targets(*store, project_id));
}

Result<ojson> deploys_write_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto project_id = TRY(a.str("projectId"));
  auto given = TRY(a.record<std::vector<Target>>("targets", [](const json& v) -> Result<std::vector<Target>> {
    if (!v.is_array()) return Err("invalid type: " + describe_json(v) + ", expected a sequence");
    std::vector<Target> out;
    // One malformed element refuses the whole list before anything is written.
    for (const auto& e : v) out.push_back(TRY(target_from_json(e)));
    return out;
  }));
  return targets_to_json(TRY(write_deploy_targets(*store, project_id, given)));
}

Result<ojson> deploy_keys_list_command(Args& a) { return keys_to_json(read_deploy_keys(*a.app())); }

Result<ojson> deploy_key_remove_command(Args& a) {
  auto id = TRY(a.str("id"));
  delete_deploy_token(id);
  auto kept = TRY(change_deploy_keys(*a.app(), [&](std::vector<Key>& keys) -> Result<void> {
    // An id that is not in the list removes no entry, and the answer is still the list as it
    // stands.
    std::erase_if(keys, [&](const Key& k) { return k.id == id; });
    return {};
  }));
  return keys_to_json(kept);
}

Result<ojson> deploy_key_add_command(Args& a) {
  // Trimmed and lower-cased before the comparison, so " Vercel " is accepted and stored as
  // "vercel".
  auto provider = to_lower(trim(TRY(a.str("provider"))));
  auto token = trim(TRY(a.str("token")));
  if (token.empty()) return Err("clé vide");
  if (provider != "vercel") return Err("fournisseur inconnu : " + provider);
  auto app = a.app();
  // The job may capture locals by reference because blocking() does not return before the job has
  // finished. The same holds for the other commands here.
  return blocking("ajout interrompu : ", [&]() { return add_key(*app, provider, token); });
}

// Uses exactly the key the page names: no other key is tried on failure, and the last working key
// is left as it was.
Result<ojson> deploy_projects_command(Args& a) {
  auto key_id = TRY(a.str("keyId"));
  auto app = a.app();
  return blocking("lecture des projets interrompue : ", [&]() -> Result<ojson> {
    auto token = TRY(deploy_key_token(key_id));
    auto rows = TRY(list_vercel_projects(vercel_client(*app), token));
    ojson out = ojson::array();
    for (const auto& r : rows) out.push_back(vercel_project_to_json(r));
    return out;
  });
}

Result<ojson> deploy_branches_command(Args& a) {
  auto key_id = TRY(a.str("keyId"));
  auto project = TRY(a.str("project"));
  auto team = TRY(a.str("team"));
  auto app = a.app();
  return blocking("lecture des branches interrompue : ", [&]() -> Result<ojson> {
    auto token = TRY(deploy_key_token(key_id));
    auto branches = TRY(list_vercel_branches(vercel_client(*app), token, project, team));
    ojson out = ojson::array();
    for (const auto& b : branches) out.push_back(b);
    return out;
  });
}

Result<ojson> deploys_fetch_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto project_id = TRY(a.str("projectId"));
  auto targets = read_deploy_targets(*store, project_id);
  // Without targets the answer has the usual shape with two empty arrays, and no blocking thread
  // is taken.
  if (targets.empty()) return ojson{{"list", ojson::array()}, {"errors", ojson::array()}};
  auto app = a.app();
  return blocking(
      "lecture des déploiements interrompue : ", [&]() -> Result<ojson> { return deploys_report(*app, targets); });
}

Result<ojson> deploy_log_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto project_id = TRY(a.str("projectId"));
  auto target_id = TRY(a.str("targetId"));
  auto deployment_id = TRY(a.str("deploymentId"));
  auto targets = read_deploy_targets(*store, project_id);
  auto it = std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return t.id == target_id; });
  // The target must be among the project's stored ones; its provider, project and team come from
  // the store, not from the page.
  if (it == targets.end()) return Err("cible inconnue");
  Target target = *it;
  // This command calls with_keys directly and so does not pass through the provider check in
  // fetch_target.
  if (target.provider != "vercel") return Err("fournisseur inconnu : " + target.provider);
  auto app = a.app();
  auto log = TRY(blocking("lecture du journal interrompue : ", [&]() -> Result<std::string> {
    Vercel v = vercel_client(*app);
    return with_keys<std::string>(
        *app, target, [&](const std::string& token) { return fetch_deploy_log(v, token, target, deployment_id); });
  }));
  return ojson(log);
}

}  // namespace

// The handlers that call the provider are registered as async and wait on the blocking pool. The
// sync ones only work on the stored files and the vault.
void register_deploys_commands(CommandTable& t) {
  t.sync("deploys_read", deploys_read_command);
  t.sync("deploys_write", deploys_write_command);
  t.sync("deploy_keys_list", deploy_keys_list_command);
  t.sync("deploy_key_remove", deploy_key_remove_command);
  t.async("deploy_key_add", deploy_key_add_command);
  t.async("deploy_projects", deploy_projects_command);
  t.async("deploy_branches", deploy_branches_command);
  t.async("deploys_fetch", deploys_fetch_command);
  t.async("deploy_log", deploy_log_command);
}

}  // namespace pm
