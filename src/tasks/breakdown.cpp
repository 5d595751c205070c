/*
 * Turns raw notes or voice remarks into tasks with the help of a one-shot agent query. For notes,
 * the query's JSON answer is parsed into proposals that are returned without writing anything. For
 * captures, the answer is read as plain title lines, and a batch task with one child per remark is
 * written under the project's task lock. The two paths treat failure differently: a breakdown
 * fails when the agent does, while a capture batch falls back to titles made from the page and the
 * remarks.
 */
#include <string_view>

#include "core/json.hpp"
#include "core/ports/oneshot.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "projects/project_paths.hpp"
#include "tasks/captures.hpp"
#include "tasks/tasks.hpp"

namespace pm {

// Ends with a blank line because the notes are appended directly to it. The JSON shape shown in it
// must keep matching the keys that proposed_list reads.
const char* const kDecomposePrompt =
    R"PM(Voici des notes prises en vrac par un développeur pendant qu'il utilisait son produit. Découpe-les en tâches.

Règles impératives :
- **une intention par tâche** : si deux points parlent du même changement, fusionne ; si un point en contient deux, sépare ;
- **respecte les rétractations** : si le texte revient plus loin sur un point (« finalement non », « oublie le 3 », « en fait ça va »), n'en fais PAS une tâche ;
- **n'invente rien** : n'ajoute aucune tâche qui ne soit pas dans le texte, même si elle te semble évidente ou souhaitable ;
- **pas d'étapes d'exécution** : « lire le fichier », « lancer les tests », « modifier le composant » sont ton plan de travail, pas des tâches. Une tâche doit pouvoir être close indépendamment et vouloir dire quelque chose pour l'utilisateur ;
- si un point est trop vague pour être exécuté, garde-le quand même en tâche et dis dans `request` ce qui manque pour pouvoir agir.

`title` : une ligne courte et concrète, à l'infinitif.
`request` : ce qu'il faut savoir pour faire le travail, repris du texte. Vide si le titre suffit.

Réponds UNIQUEMENT avec un bloc ```json, sans aucun texte avant ni après :

```json
{"tasks":[{"title":"Corriger le clignotement de la barre de vie","request":"Se produit sous 20 % de vie, dans le HUD."}]}
```

Les notes :

)PM";

namespace {

constexpr MemberWords kProposedWords{.not_text = "invalid type for `{key}`, expected a string"};

// An object without "tasks" counts as an empty breakdown, but a wrong type anywhere is an error:
// one bad item rejects the whole list.
Result<std::vector<Proposed>> proposed_list(std::string_view object_text) {
  json root = TRY(parse_strict(object_text));
  if (!root.is_object()) return Err("invalid type, expected struct ProposedList");
  std::vector<Proposed> out;
  auto it = root.find("tasks");
  if (it == root.end()) return out;
  if (!it->is_array()) return Err("invalid type for `tasks`, expected a sequence");
  for (const auto& item : *it) {
    if (!item.is_object()) return Err("invalid type in `tasks`, expected struct Proposed");
    Proposed p;
    p.title = TRY(string_member(item, "title", true, kProposedWords));
    p.request = TRY(string_member(item, "request", false, kProposedWords));
    out.push_back(std::move(p));
  }
  return out;
}

// Runs the registered one-shot query on the blocking pool; a job failure gets `phrase` in front.
Result<std::string> ask_agent(const AppHandle& app, const std::string& phrase, OneShotRequest request) {
  // The job copies `app` and `request`, so it holds no reference into the caller's frame.
  return blocking(phrase, [app, request]() -> Result<std::string> {
    auto query = app->state<OneShotQuery>();
    if (!query) return Err(kNoOneShotQuery);
    return query->run(app, request);
  });
}

// Keeps the lines that can serve as titles: non-empty and under 90 characters once outer quotes
// are gone. Order is kept, because captures_resolve matches lines to remarks by position.
std::vector<std::string> usable_lines(std::string_view answer) {
  std::vector<std::string> out;
  for (auto line : split_lines(answer)) {
    std::string t = trim(line);
    std::string_view v = t;
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // Trimmed a second time because spaces may have stood inside the quotes: `" Tarifs "` becomes
    // `Tarifs`.
    std::string u = trim(v);
    if (!u.empty() && char_count(u) < 90) out.push_back(std::move(u));
  }
  return out;
}

std::string page_path(const std::string& page) {
  auto scheme = page.find("://");
  if (scheme != std::string::npos) {
    // Starting 3 past the scheme skips the slashes of "://", so the slash found is the one that
    // opens the path. An address with no path, or with no scheme, gives "la page".
    auto slash = page.find('/', scheme + 3);
    if (slash != std::string::npos) return page.substr(slash);
  }
  return "la page";
}

std::string first_line_cut(const std::string& text) {
  std::string_view v = text;
  if (auto nl = v.find('\n'); nl != std::string_view::npos) {
    v = v.substr(0, nl);
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
  }
  return take_chars(v, 90);
}

}  // namespace

// Cuts from the first "{" to the last "}", so a code fence or prose around the object does no
// harm: `Voici {"tasks":[]} fin` is parsed as `{"tasks":[]}`. Both errors carry the whole answer,
// so the user can see what the agent said.
Result<std::vector<Proposed>> read_breakdown(const std::string& answer) {
  auto first = answer.find('{');
  if (first == std::string::npos) return Err("unusable answer from the agent:\n" + answer);
  auto last = answer.rfind('}');
  // Without a closing brace after the first one, the rest of the answer goes to the parser, which
  // then reports what is wrong.
  std::string_view object = std::string_view(answer).substr(
      first, last != std::string::npos && last > first ? last - first + 1 : std::string_view::npos);
  auto list = proposed_list(object);
  if (!list.ok()) return Err("unreadable breakdown (" + list.error() + "):\n" + answer);
  return list;
}

// Only proposes: no task file is written and no event is sent, so saving the list is up to the
// caller.
Result<std::vector<Proposed>> tasks_decompose(const AppHandle& app, Store& store, const std::string& project_id,
                                              const std::string& text) {
  fs::path root = TRY(project_root(store, project_id));
  OneShotRequest req{root.string(), "breakdown", kDecomposePrompt + text, "sonnet", std::chrono::seconds(240)};
  std::string answer = TRY(ask_agent(app, "breakdown interrupted: ", req));
  return read_breakdown(answer);
}

// Asks for one line more than there are items, the first being the batch title. Only the second
// half of each pair, the remark's text, is sent; the first half is the capture's stamp and stays
// here.
std::string resolve_prompt(const std::vector<std::pair<std::string, std::string>>& items, const std::string& page) {
  std::string p =
      "Voici des remarques prises à la voix par un développeur en regardant une page de son produit.\n"
      "\n"
      "Rends EXACTEMENT une ligne par élément, dans cet ordre :\n"
      "- la première ligne : un titre pour le lot entier, à l'infinitif, six mots maximum, qui nomme l'ensemble et "
      "pas la première remarque\n"
      "- puis une ligne par remarque, dans le même ordre : un titre court à l'infinitif, huit mots maximum\n"
      "\n"
      "Ce sont des transcriptions vocales : tu résumes l'intention, tu ne recopies pas le verbatim. Aucun numéro, "
      "aucun tiret, aucun guillemet, aucune ponctuation finale, rien d'autre que les titres, un par ligne.\n"
      "\n"
      "Exemples de bons titres de lot : \"Retouches sur la page Tarifs\", \"Ajustements du formulaire "
      "d'inscription\".\n"
      "\n"
      "Les remarques :\n";
  for (std::size_t i = 0; i < items.size(); ++i) p += (i ? "\n- " : "- ") + items[i].second;
  p += "\n\nPage : " + page;
  return p;
}

Result<std::vector<Task>> captures_resolve(const AppHandle& app, Store& store, const std::string& project_id,
                                           const std::vector<std::pair<std::string, std::string>>& items,
                                           const std::string& page, const std::string& stamp) {
  if (items.empty()) return Err("no capture to resolve");
  fs::path root = TRY(project_root(store, project_id));
  // Only ASCII letters and digits are kept, so the ids fit in file names. "2024-05-06T07:08:09"
  // gives the batch "20240506T070809-lot" and the children "20240506T070809-0",
  // "20240506T070809-1" and so on.
  std::string stem;
  for (char c : stamp)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) stem += c;
  std::string batch_id = stem + "-lot";
  // A second resolution with the same stamp would replace the first one's tasks.
  {
    // Looked up before the query, so a repeated stamp fails without waiting for the agent.
    fs::path dir = TRY(tasks_dir(store, project_id));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / (batch_id + ".md"), ec))) return Err("task already exists: " + batch_id);
  }

  OneShotRequest req{root.string(), "captures", resolve_prompt(items, page), "haiku", std::chrono::seconds(45)};
  auto answer = ask_agent(app, "", req);
  // A failed query is not an error here: it leaves no lines, and every title then takes its
  // fallback.
  auto lines = usable_lines(answer.ok() ? *answer : std::string());

  std::vector<std::pair<std::string, std::string>> shots;
  // An unreadable capture list costs only the pictures; the tasks are still made.
  if (auto captures = captures_list(store, project_id); captures.ok())
    for (const auto& c : *captures)
      if (!c.shot.empty()) shots.emplace_back(c.stamp, c.shot);

  std::vector<Task> tasks;
  Task batch;
  batch.id = batch_id;
  batch.title = lines.empty() ? "Retouches sur " + page_path(page) : lines[0];
  batch.created = stamp;
  batch.updated = stamp;
  batch.request = std::to_string(items.size()) + " remarque(s) relevées sur " + page + ".";
  tasks.push_back(batch);
  for (std::size_t i = 0; i < items.size(); ++i) {
    Task sub;
    sub.id = stem + "-" + std::to_string(i);
    sub.title = i + 1 < lines.size() ? lines[i + 1] : first_line_cut(items[i].second);
    sub.created = stamp;
    sub.updated = stamp;
    sub.request = items[i].second;
    sub.parent = batch_id;
    sub.capture = items[i].first;
    for (const auto& [s, shot] : shots)
      if (s == items[i].first) {
        sub.shot = shot;
        break;
      }
    tasks.push_back(std::move(sub));
  }

  std::size_t written = 0;
  Result<void> failed;
  {
    // Taken only for the writes, so the project's other task changes don't wait while the agent
    // answers.
    auto lock = lock_project_tasks(project_id);
    for (const auto& t : tasks) {
      // The batch is first in the list, so no child is written before the parent it names.
      failed = written == 0 ? create_task_file(store, project_id, t) : render_task_file(store, project_id, t);
      if (!failed.ok()) break;
      ++written;
    }
  }
  // The page must learn of the tasks already on disk, even when a later write failed.
  if (written > 0) emit_tasks_changed(*app);
  if (!failed.ok()) return failed.release_error();
  return tasks;
}

}  // namespace pm
