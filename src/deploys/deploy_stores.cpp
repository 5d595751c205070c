// The deploy records and their two stores: `deploys.json` per project, `deploy-keys.json` per
// user.

#include <algorithm>

#include "core/commands.hpp"
#include "core/text.hpp"
#include "deploys/deploys.hpp"
#include "platform/json_store.hpp"
#include "projects/project_paths.hpp"

namespace pm {
namespace {

// A file that exists but cannot be read reads as empty; before a write replaces it, a copy is
// kept beside it, or the write does not happen.
JsonStore& deploy_files() {
  // Both files share this one store, built on first use. The two wordings cover the two outcomes
  // for an unreadable file: `kept` tells where its copy is, `lost` tells why none could be made
  // and which file to deal with.
  static JsonStore store(StoreWords{
                             .target = "app_lib::deploys",
                             .kept =
                                 [](const SetAside& a) {
                                   return a.file.filename().string() + " illisible (" + a.problem +
                                          ") : copie gardée dans " + a.copy.string();
                                 },
                             // The person can act on it: the file to move aside (or mend) is named.
                             .lost =
                                 [](const SetAside& a) {
                                   return a.file.filename().string() +
                                          " cannot be read, and no copy of it could be kept (" + a.why + "): move " +
                                          a.file.string() + " aside or mend it, then try again";
                                 },
                         },
                         /*makes_folder=*/true);
  return store;
}

// One bad element fails the whole text. The file then counts as unreadable and gets set aside,
// where skipping the element would let the next write drop it unnoticed.
Result<std::vector<Target>> parse_targets(std::string_view text) {
  json root = TRY(parse_strict(text));
  if (!root.is_array()) return Err("expected an array");
  std::vector<Target> out;
  for (const auto& v : root) out.push_back(TRY(target_from_json(v)));
  return out;
}

// All three members are asked for as required. The token is not among them: it is stored apart,
// under the key's id.
Result<std::vector<Key>> parse_keys(std::string_view text) {
  json root = TRY(parse_strict(text));
  if (!root.is_array()) return Err("expected an array");
  std::vector<Key> out;
  for (const auto& v : root) {
    if (!v.is_object()) return Err("expected an object");
    Key k;
    k.id = TRY(string_member(v, "id", true));
    k.provider = TRY(string_member(v, "provider", true));
    k.label = TRY(string_member(v, "label", true));
    out.push_back(std::move(k));
  }
  return out;
}

// Plain reads use the decoder alone; changes need both halves. Encoding goes through the same JSON
// functions as the answers to the page, so a new field must be added to both the writer and the
// reader or it is lost at the next write.
const Codec<std::vector<Target>> kTargetsCodec{
    parse_targets, [](const std::vector<Target>& list) { return to_pretty(targets_to_json(list)); }};
const Codec<std::vector<Key>> kKeysCodec{parse_keys,
                                         [](const std::vector<Key>& list) { return to_pretty(keys_to_json(list)); }};

}  // namespace

ojson target_to_json(const Target& t) {
  // Written as an array even when there are no branches, which target_from_json reads back as an
  // empty list.
  ojson branches = ojson::array();
  for (const auto& b : t.branches) branches.push_back(b);
  return ojson{{"id", t.id},           {"provider", t.provider}, {"name", t.name},
               {"project", t.project}, {"team", t.team},         {"branches", branches}};
}

ojson targets_to_json(const std::vector<Target>& list) {
  ojson out = ojson::array();
  for (const auto& t : list) out.push_back(target_to_json(t));
  return out;
}

// Reads both the stored file and what the page sends, so a stricter rule here would also make
// existing files unreadable.
Result<Target> target_from_json(const json& v) {
  if (!v.is_object()) return Err("invalid type: " + describe_json(v) + ", expected struct Target");
  Target t;
  t.id = TRY(string_member(v, "id", true));
  t.provider = TRY(string_member(v, "provider", true));
  t.name = TRY(string_member(v, "name", true));
  t.project = TRY(string_member(v, "project", false));
  t.team = TRY(string_member(v, "team", false));
  // A missing `branches` leaves the list empty, but a null one is an error, because null is not an
  // array.
  if (auto it = v.find("branches"); it != v.end()) {
    if (!it->is_array()) return Err("invalid type for `branches`: " + describe_json(*it) + ", expected a sequence");
    for (const auto& b : *it) {
      if (!b.is_string()) return Err("invalid type in `branches`: " + describe_json(b) + ", expected a string");
      t.branches.push_back(b.get<std::string>());
    }
  }
  return t;
}

ojson key_to_json(const Key& k) { return ojson{{"id", k.id}, {"provider", k.provider}, {"label", k.label}}; }

ojson keys_to_json(const std::vector<Key>& list) {
  ojson out = ojson::array();
  for (const auto& k : list) out.push_back(key_to_json(k));
  return out;
}

ojson deployment_to_json(const Deployment& d) {
  return ojson{{"id", d.id},           {"target", d.target}, {"state", d.state},
               {"env", d.env},         {"branch", d.branch}, {"commit", d.commit},
               {"message", d.message}, {"url", d.url},       {"created", d.created}};
}

// The one name that differs from its field is `teamName`, taken from `team_name`.
ojson vercel_project_to_json(const VercelProject& p) {
  return ojson{{"project", p.project}, {"name", p.name}, {"team", p.team}, {"teamName", p.team_name}};
}

// Works on copies and keeps the order given. Targets that repeat an id are all kept, and an empty
// name is allowed.
std::vector<Target> normalize_targets(const std::vector<Target>& targets) {
  std::vector<Target> out;
  for (const auto& given : targets) {
    Target t;
    t.id = trim(given.id);
    t.name = trim(given.name);
    t.project = trim(given.project);
    t.team = trim(given.team);
    t.provider = to_lower(trim(given.provider));
    for (const auto& b : given.branches) {
      std::string branch = trim(b);
      // Compared after trimming and with case kept: " main ", "main", "" and "Main" give "main"
      // and "Main", in order of first appearance.
      if (branch.empty() || std::find(t.branches.begin(), t.branches.end(), branch) != t.branches.end()) continue;
      t.branches.push_back(std::move(branch));
    }
    // Dropped without an error, so the written list can be shorter than the one given. A target
    // without a project gets through target_from_json, where that member is optional, and is
    // dropped here.
    if (t.id.empty() || t.provider.empty() || t.project.empty()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

Result<fs::path> deploys_path(Store& store, const std::string& project_id) {
  return project_data_file(store, project_id, "deploys.json");
}

// A path that cannot be resolved also gives an empty list, so callers cannot tell that case from a
// project without targets.
std::vector<Target> read_deploy_targets(Store& store, const std::string& project_id) {
  auto path = deploys_path(store, project_id);
  if (!path.ok()) return {};
  return deploy_files().read_keeping(*path, kTargetsCodec.decode).value;
}

// Replaces the whole list and does not merge: a stored target absent from `targets` is gone
// afterwards. An unresolved path is an error here, unlike in the read.
Result<std::vector<Target>> write_deploy_targets(Store& store, const std::string& project_id,
                                                 const std::vector<Target>& targets) {
  auto normalized = normalize_targets(targets);
  auto path = TRY(deploys_path(store, project_id));
  return deploy_files().change<std::vector<Target>>(path, kTargetsCodec, [&](std::vector<Target>& list) {
    // What the file held is ignored, but going through change() still has an unreadable file
    // copied aside before it is replaced.
    list = normalized;
    return Result<void>();
  });
}

// Empty when the application has no configuration folder. Reading then gives no keys, while
// changing fails, so that a key is not taken for stored when it was not.
std::optional<fs::path> deploy_keys_path(const App& app) {
  auto folder = app.app_config_folder();
  if (!folder) return std::nullopt;
  return *folder / "deploy-keys.json";
}

std::vector<Key> read_deploy_keys(const App& app) {
  auto path = deploy_keys_path(app);
  if (!path) return {};
  return deploy_files().read_keeping(*path, kKeysCodec.decode).value;
}

Result<std::vector<Key>> change_deploy_keys(const App& app,
                                            const std::function<Result<void>(std::vector<Key>&)>& apply) {
  auto path = deploy_keys_path(app);
  if (!path) return Err("config folder not found");
  // `apply` edits the decoded list in place, and an error from it ends the change. What it does
  // outside the list, such as storing a token, is the caller's to undo, as add_key does.
  return deploy_files().change<std::vector<Key>>(*path, kKeysCodec, apply);
}

}  // namespace pm
