/*
 * Summarises the commits about to be pushed by asking a language model to group them into named
 * "chantiers". analyse_pending drives it: it lists the outgoing commits, looks in the cache,
 * builds the prompt, runs the query, then passes the answer through read_draft and
 * check_chantiers. The model's grouping is only a draft, reconciled with the real commit list
 * before use. The cache in GitCaches is shared and guarded by its own mutex, and holds successful
 * analyses only.
 */
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/ports/oneshot.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "git/git.hpp"
#include "processes/services.hpp"

namespace pm {

// The member names shown here are those read_draft and read_chantier look for, so change them
// together. Of the rules given to the model, the code enforces only the one on hashes, in
// check_chantiers.
const char* const kAnalysisInstruction =
    "Voici ce qui est sur le point d'être publié sur le dépôt distant.\n"
    "\n"
    "Réponds UNIQUEMENT par un objet JSON, sans texte autour et sans balises de code, de cette forme :\n"
    "\n"
    "{\n"
    "  \"headline\": \"une seule phrase en français, 12 mots maximum, ce qu'on dirait à voix haute\",\n"
    "  \"chantiers\": [\n"
    "    { \"label\": \"deux ou trois mots\", \"detail\": \"quelques mots en minuscules, jamais une phrase\", "
    "\"hashes\": [\"a1b2c3d\"] }\n"
    "  ]\n"
    "}\n"
    "\n"
    "Règles :\n"
    "- chaque commit appartient à exactement un chantier ; n'invente aucun hash et n'en oublie aucun ;\n"
    "- trois à six chantiers, du plus gros au plus petit ; regroupe par sujet traité, jamais par type de commit ;\n"
    "- n'écris aucun nombre nulle part : ni commits, ni fichiers, ni lignes. Ils sont comptés ailleurs.\n"
    "\n"
    "N'invente rien.";

namespace {

constexpr std::size_t kStatChars = 6000;
constexpr std::size_t kCacheBound = 32;

ojson chantier_json(const DraftChantier& c) {
  ojson o = ojson::object();
  o["label"] = c.label;
  o["detail"] = c.detail;
  o["hashes"] = c.hashes;
  return o;
}

// The agent's draft: every text member may be left out.
constexpr MemberWords kDraftWords{.not_text = "`{key}` is not a text"};

// Absent members leave empty values, but one of the wrong type is an error, which makes read_draft
// reject the whole answer.
Result<DraftChantier> read_chantier(const json& v) {
  if (!v.is_object()) return Err("a chantier is not an object");
  DraftChantier c;
  c.label = TRY(string_member(v, "label", false, kDraftWords));
  c.detail = TRY(string_member(v, "detail", false, kDraftWords));
  if (auto it = v.find("hashes"); it != v.end()) c.hashes = TRY(read_json_string_list(*it));
  return c;
}

}  // namespace

ojson analysis_json(const Analysis& a) {
  ojson o = ojson::object();
  o["headline"] = a.headline;
  ojson list = ojson::array();
  for (const auto& c : a.chantiers) list.push_back(chantier_json(c));
  o["chantiers"] = std::move(list);
  o["error"] = a.error;
  return o;
}

// The object is cut out of the answer first, so prose or code fences around it do no harm. A
// missing `chantiers` gives an empty list, which check_chantiers then fills.
Result<Draft> read_draft(std::string_view answer) {
  auto slice = extract_json_object(answer);
  if (!slice) return Err("no object");
  // Strict: one value, nothing after it, no key given twice.
  json v = TRY(parse_strict(*slice));
  if (!v.is_object()) return Err("not an object");
  Draft d;
  d.headline = TRY(string_member(v, "headline", false, kDraftWords));
  if (auto it = v.find("chantiers"); it != v.end()) {
    if (!it->is_array()) return Err("`chantiers` is not a list");
    for (const auto& c : *it) d.chantiers.push_back(TRY(read_chantier(c)));
  }
  return d;
}

// Ensures that each outgoing hash lands in exactly one chantier, given that `outgoing` has no
// duplicates. Unknown hashes are dropped and the first claim wins. With outgoing a, b, c and
// drafts X[a, z], Y[a, b], the result is X[a], Y[b], Autres[c]. Hashes are compared as whole
// strings, so a shorter or longer form of the same commit does not match.
std::vector<DraftChantier> check_chantiers(const std::vector<std::string>& outgoing,
                                           const std::vector<DraftChantier>& chantiers) {
  auto holds = [](const std::vector<std::string>& list, const std::string& h) {
    return std::find(list.begin(), list.end(), h) != list.end();
  };
  std::vector<std::string> placed;
  std::vector<DraftChantier> kept;
  for (const auto& c : chantiers) {
    std::string label = trim(c.label);
    if (label.empty()) continue;  // its hashes stay free for a later chantier or the fallback
    DraftChantier k{label, trim(c.detail), {}};
    for (const auto& h : c.hashes)
      if (holds(outgoing, h) && !holds(placed, h)) {
        placed.push_back(h);
        k.hashes.push_back(h);
      }
    // A chantier whose hashes were all unknown or already taken disappears.
    if (!k.hashes.empty()) kept.push_back(std::move(k));
  }
  std::vector<std::string> rest;
  for (const auto& h : outgoing)
    if (!holds(placed, h)) rest.push_back(h);
  // "Autres" gathers what the draft left out; when no chantier survived, everything goes under
  // "Contenu" instead.
  if (!rest.empty()) kept.push_back(DraftChantier{kept.empty() ? "Contenu" : "Autres", "", std::move(rest)});
  return kept;
}

std::string analysis_prompt(const std::vector<Commit>& commits, std::string_view stat) {
  std::string prompt = kAnalysisInstruction;
  prompt += "\n\nCommits :\n";
  for (std::size_t i = 0; i < commits.size(); ++i) {
    if (i) prompt += '\n';
    prompt += "- " + commits[i].hash + " " + commits[i].subject;
  }
  prompt += "\n\nFichiers touch\u00e9s :\n";
  prompt += take_chars(stat, kStatChars);
  return prompt;
}

// Returns a copy made under the lock, as a reference could dangle once another thread clears the
// map.
std::optional<Analysis> analysis_cache_find(GitCaches& c, const std::string& key) {
  std::lock_guard lock(c.analyses_m);
  auto it = c.analyses.find(key);
  if (it == c.analyses.end()) return std::nullopt;
  return it->second;
}

void analysis_cache_store(GitCaches& c, const std::string& key, const Analysis& a) {
  std::lock_guard lock(c.analyses_m);
  // Tested before the insert, so the map can reach 33 entries; the next store empties it and
  // leaves one.
  if (c.analyses.size() > kCacheBound) c.analyses.clear();
  c.analyses[key] = a;
}

std::size_t analysis_cache_size(GitCaches& c) {
  std::lock_guard lock(c.analyses_m);
  return c.analyses.size();
}

// An Err means the run itself was interrupted. A failed query or an unreadable answer comes back
// as an Analysis with `error` set, and no outgoing commit as an empty Analysis.
Result<Analysis> analyse_pending(const AppHandle& app, GitCaches& caches, const fs::path& folder,
                                 const fs::path& project_root) {
  std::string folder_text = lossy_utf8(folder.string());
  auto commits = log_commits(folder, "@{upstream}..HEAD");
  if (commits.empty()) return Analysis{};

  std::vector<std::string> hashes;
  // Folder plus ordered hashes, as in "/p|a1,b2": a new, amended or reordered commit changes the
  // key, so stale entries are never matched and need no invalidation.
  std::string key = folder_text + "|";
  for (std::size_t i = 0; i < commits.size(); ++i) {
    hashes.push_back(commits[i].hash);
    if (i) key += ',';
    key += commits[i].hash;
  }
  if (auto cached = analysis_cache_find(caches, key)) return *cached;

  // Three dots compare HEAD with the merge base, so changes made only upstream stay out. If the
  // diff fails, the prompt goes out without a file list.
  auto stat = run_git(folder, {"diff", "--stat", "@{upstream}...HEAD"});
  OneShotRequest req;
  req.folder = folder_text;
  // The run's usage counts in the project's own log, not in a nested repository's folder.
  req.usage_folder = lossy_utf8(project_root.string());
  req.label = "commits";
  req.prompt = analysis_prompt(commits, stat.ok() ? std::string_view(*stat) : std::string_view());
  req.model = "sonnet";
  req.timeout = std::chrono::seconds(180);

  // Two results are nested: the outer one tells whether the blocking run completed, the inner one
  // whether the query succeeded. `app` and `req` are captured by value, so the task owns what it
  // uses.
  auto asked = run_blocking([app, req]() -> Result<std::string> {
    auto query = app->state<OneShotQuery>();
    if (!query) return Err(kNoOneShotQuery);
    return query->run(app, req);
  });
  if (!asked.ok()) return Err("analyse interrompue : " + asked.error());

  Analysis a;
  if (!asked->ok()) {
    a.error = asked->error();
    return a;
  }
  const std::string& answer = asked->value();
  auto draft = read_draft(answer);
  if (!draft.ok()) {
    a.error = "unreadable answer (" + std::to_string(char_count(trim(answer))) + " characters)";
    return a;
  }
  a.headline = trim(draft->headline);
  a.chantiers = check_chantiers(hashes, draft->chantiers);
  // The failure paths return before this point, so a failed analysis is tried again on the next
  // call.
  analysis_cache_store(caches, key, a);
  return a;
}

}  // namespace pm
