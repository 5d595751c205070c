// The parallel-conversation and task tools: they work through the agent client and the task
// store (`ForkPeer`, `TaskPeer`).
#include <thread>

#include "core/log.hpp"
#include "core/ports/mcp_peers.hpp"
#include "core/text.hpp"
#include "mcp/tools.hpp"
#include "projects/prefs.hpp"
#include "tasks/start_offers.hpp"

namespace pm {

const char* const kForkPreamble =
    "Tu es une conversation parallèle. On vient de t'ouvrir depuis un autre fil, qui continue sans toi pendant que tu "
    "travailles.\n"
    "\n"
    "Ce que ça change :\n"
    "\n"
    "- **Personne ne te lit en direct.** Tu es un onglet à côté. C'est ton DERNIER message qui sera lu, et souvent "
    "lui seul.\n"
    "- **Finis par un compte rendu court** : ce que tu as fait, ce qui a changé dans le dépôt, ce qui reste ou ce "
    "qui bloque. Quelques lignes. Pas de titres, pas de plan, pas de récapitulatif de ton raisonnement.\n"
    "- **Pas de préambule.** N'annonce pas ce que tu vas faire : fais-le.\n"
    "- **Tu ne poses pas de question pour avancer.** Tu as le contexte du fil dont tu sors — sers-t'en. S'il te "
    "manque vraiment quelque chose, dis-le en une phrase et arrête-toi : quelqu'un viendra te répondre ici même.\n"
    "- **Reste dans le périmètre du brief.** Ce que tu découvres à côté, nomme-le dans ton compte rendu ; ne le "
    "corrige pas au passage.\n"
    "- **Tu n'ouvres pas de conversation parallèle à ton tour.**\n"
    "\n"
    "Le brief :\n"
    "\n";

namespace {

constexpr const char* kTarget = "app_lib::mcp";

std::string guillemets(const std::string& name) { return "« " + name + " »"; }

std::string member(const ojson& record, const char* key) {
  if (record.is_object())
    if (auto it = record.find(key); it != record.end() && it->is_string()) return it->get<std::string>();
  return {};
}

Result<std::string> pretty(const json& value, const char* fallback) {
  auto text = to_pretty(value);
  return text.ok() ? *text : std::string(fallback);
}

}  // namespace

Result<std::string> tool_fork(const AppHandle& app, const McpSession& session, const json& args) {
  if (!fork_enabled(*app, session.project_id))
    return Err("les conversations parallèles ne sont pas activées sur ce projet");
  auto forks = app->state<ForkPeer>();
  if (!forks) return Err(kPeerUnavailable);
  if (!forks->parent_of(app, session.project_id, session.conversation_id).empty())
    return Err("une conversation parallèle n'en ouvre pas d'autre : fais le travail et rends ton compte rendu");
  auto title = TRY(mcp_args::required_text(args, "title"));
  auto brief = mcp_args::text(args, "brief");
  if (!brief || trim(*brief).empty()) return Err("paramètre `brief` manquant");
  auto child = TRY(forks->create_child(app, session.project_id, session.conversation_id, title));
  auto prepared = forks->prepare_session(app, session.project_id, session.conversation_id, child.id);
  if (!prepared.ok())
    log::warn(kTarget, "[fork] contexte non hérité (" + prepared.error() + ") : démarrage sur le brief seul");
  (void)app->emit("forks://spawned", ojson(json{{"brief", *brief},
                                                {"id", child.id},
                                                {"parent", session.conversation_id},
                                                {"projectId", session.project_id},
                                                {"prompt", std::string(kForkPreamble) + *brief},
                                                {"title", child.title}}));
  if (prepared.ok())
    return guillemets(child.title) +
           " est ouverte à côté et démarre avec tout le contexte de ce fil. Ne l'attends pas : reprends ici, son "
           "compte rendu s'écrira dans son onglet.";
  return guillemets(child.title) +
         " est ouverte à côté, mais le contexte de ce fil n'a PAS pu lui être transmis : elle ne connaît que le brief. "
         "Ne l'attends pas — et si le brief supposait ce qu'on s'est dit ici, dis-le à l'humain, c'est lui qui pourra "
         "la remettre sur les rails.";
}

Result<std::string> tool_task(const AppHandle& app, const McpSession& session, const std::string& name,
                              const json& args) {
  auto tasks = app->state<TaskPeer>();
  const auto& project = session.project_id;

  if (name == "tasks_list") {
    if (!tasks) return Err(kPeerUnavailable);
    auto filter = mcp_args::text(args, "state");
    bool open = mcp_args::flag(args, "open").value_or(false);
    json out = json::array();
    for (const auto& task : tasks->list(app, project)) {
      auto state = member(task, "state");
      if (filter && state != *filter) continue;
      if (open && (state == "terminee" || state == "echouee")) continue;
      out.push_back(json{{"born", member(task, "born")},
                         {"id", member(task, "id")},
                         {"parent", member(task, "parent")},
                         {"state", state},
                         {"title", member(task, "title")},
                         {"updated", member(task, "updated")}});
    }
    return pretty(out, "[]");
  }

  if (name == "task_get") {
    auto id = TRY(mcp_args::required_text(args, "id"));
    if (!tasks) return Err(kPeerUnavailable);
    auto task = TRY(tasks->load(app, project, id));
    auto text = to_pretty(task);
    if (!text.ok()) return Err(text.error());
    return *text;
  }

  if (name == "task_create") {
    AgentTaskDraft draft;
    draft.title = TRY(mcp_args::required_text(args, "title"));
    if (!tasks) return Err(kPeerUnavailable);
    auto born = mcp_args::text(args, "born");
    draft.born = born;
    draft.request = mcp_args::text(args, "request");
    draft.parent = mcp_args::text(args, "parent");
    draft.nature = mcp_args::text(args, "nature");
    draft.goal = mcp_args::text(args, "goal");
    draft.decisions = mcp_args::text(args, "decisions");
    draft.domain = mcp_args::string_list(args, "domain");
    draft.frontier = mcp_args::string_list(args, "frontier");
    auto task = TRY(tasks->create(app, project, draft));
    std::string text =
        "Tâche créée : " + member(task, "id") + " — " + guillemets(member(task, "title")) + ", en_attente.";
    auto born_trimmed = born ? trim(*born) : std::string();
    if (!born_trimmed.empty() && member(task, "born").empty())
      text += " En revanche l'origine " + guillemets(born_trimmed) +
              " n'a PAS été retenue : identifiant inconnu, ou c'est déjà le parent. Le lien n'existe pas — vérifie "
              "l'identifiant avec tasks_list si tu y tiens.";
    return text;
  }

  if (name == "task_set_state") {
    auto state = TRY(mcp_args::required_text(args, "state"));
    auto id = TRY(mcp_args::required_text(args, "id"));
    if (!tasks) return Err(kPeerUnavailable);
    auto task = TRY(tasks->set_state(app, project, id, state));
    return member(task, "id") + " est maintenant " + member(task, "state") + ".";
  }

  if (name == "task_set_result") {
    auto result = TRY(mcp_args::required_text(args, "result"));
    auto checks = mcp_args::string_list(args, "checks");
    auto notes = mcp_args::text(args, "notes").value_or("");
    auto id = TRY(mcp_args::required_text(args, "id"));
    if (!tasks) return Err(kPeerUnavailable);
    auto task = TRY(tasks->set_result(app, project, id, result, notes, checks));
    std::size_t n = 0;
    if (auto it = task.find("checks"); it != task.end() && it->is_array()) n = it->size();
    return member(task, "id") + " passe en a_valider, " + std::to_string(n) + " point(s) à vérifier.";
  }

  if (name == "task_start") {
    auto id = TRY(mcp_args::required_text(args, "id"));
    if (!tasks) return Err(kPeerUnavailable);
    auto task = TRY(tasks->load(app, project, id));
    if (member(task, "state") == "en_cours") return Err(member(task, "id") + " tourne déjà.");
    for (const auto& other : tasks->list(app, project)) {
      if (member(other, "state") == "en_cours")
        return Err(guillemets(member(other, "title")) + " tourne déjà — une exécution à la fois. " +
                   member(task, "id") + " reste en attente.");
    }
    // Offered to every window; the first to claim it runs it.
    std::string offer = offer_task_start(project, id);
    (void)app->emit("tasks://start", ojson(json{{"id", id}, {"offer", offer}, {"projectId", project}}));
    for (int poll = 0; poll < 20; ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto now = tasks->load(app, project, id);
      if (now.ok() && member(*now, "state") == "en_cours") {
        withdraw_task_start(offer);
        return member(task, "id") + " est lancée — " + guillemets(member(task, "title")) +
               ". Son exécution se suit dans l'atelier.";
      }
    }
    withdraw_task_start(offer);
    return Err(member(task, "id") +
               " n'a PAS été lancée : aucune fenêtre d'atelier ouverte sur ce projet ne l'a prise. Elle reste en "
               "attente.");
  }
  return Err("outil inconnu : " + name);
}

}  // namespace pm
