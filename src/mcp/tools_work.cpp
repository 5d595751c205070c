// The parallel-conversation and task tools: forks go through the agent client (`ForkPeer`), the
// task tools call the task store directly.
#include <thread>

#include "core/log.hpp"
#include "core/ports/mcp_peers.hpp"
#include "core/text.hpp"
#include "mcp/tools.hpp"
#include "projects/prefs.hpp"
#include "projects/projects.hpp"
#include "tasks/agent_ops.hpp"
#include "tasks/start_offers.hpp"
#include "tasks/task.hpp"

namespace pm {

// Ends with "Le brief :" and a blank line because tool_fork appends the brief straight after it,
// so an edit must keep that ending. The ban on opening a further parallel conversation is also
// enforced in tool_fork; the other instructions here are only text for the agent to follow.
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

// Turns an absent store into an error value, so the task branches can leave through TRY instead of
// testing a pointer. tasks_list does not go through here and answers with an empty list instead.
Result<std::shared_ptr<Store>> store_of(const AppHandle& app) {
  auto store = app->state<Store>();
  if (!store) return Err("le programme n'est pas prêt");
  return store;
}

// Despite the Result type this never yields an error: a value that cannot be serialised is
// replaced by `fallback`.
Result<std::string> pretty(const json& value, const char* fallback) {
  auto text = to_pretty(value);
  return text.ok() ? *text : std::string(fallback);
}

}  // namespace

// Everything that can refuse the call comes before create_child. Once the child exists, a failure
// to hand over the context only changes the log and the reply, and the event is emitted either
// way.
Result<std::string> tool_fork(const AppHandle& app, const McpSession& session, const json& args) {
  if (!fork_enabled(*app, session.project_id))
    return Err("les conversations parallèles ne sont pas activées sur ce projet");
  auto forks = app->state<ForkPeer>();
  if (!forks) return Err(kPeerUnavailable);
  // A non-empty parent means the caller is itself a parallel conversation, which keeps forks one
  // level deep.
  if (!forks->parent_of(app, session.project_id, session.conversation_id).empty())
    return Err("une conversation parallèle n'en ouvre pas d'autre : fais le travail et rends ton compte rendu");
  auto title = TRY(mcp_args::required_text(args, "title"));
  // Trimming serves only to reject a blank brief, with the same error as a missing one; the text
  // is passed on with its own spacing.
  auto brief = mcp_args::text(args, "brief");
  if (!brief || trim(*brief).empty()) return Err("paramètre `brief` manquant");
  auto child = TRY(forks->create_child(app, session.project_id, session.conversation_id, title));
  // Not wrapped in TRY on purpose: the child already exists, so returning an error here would
  // report a failed fork while leaving its conversation behind.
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
  // Still a success, since the conversation is open, but the calling agent must learn that the
  // child knows nothing beyond the brief.
  return guillemets(child.title) +
         " est ouverte à côté, mais le contexte de ce fil n'a PAS pu lui être transmis : elle ne connaît que le brief. "
         "Ne l'attends pas — et si le brief supposait ce qu'on s'est dit ici, dis-le à l'humain, c'est lui qui pourra "
         "la remettre sur les rails.";
}

// Each recognised name has a branch that always returns, and TRY leaves early with the error text.
// The project comes from the session and not from the arguments, so a caller cannot name another
// project.
Result<std::string> tool_task(const AppHandle& app, const McpSession& session, const std::string& name,
                              const json& args) {
  const auto& project = session.project_id;

  if (name == "tasks_list") {
    // Compared exactly with the state's name, so an unknown state gives an empty list and not an
    // error.
    auto filter = mcp_args::text(args, "state");
    bool open = mcp_args::flag(args, "open").value_or(false);
    json out = json::array();
    auto store = app->state<Store>();
    for (const auto& task : store ? list_tasks(*store, project) : std::vector<Task>{}) {
      std::string state = task_state_name(task.state);
      if (filter && state != *filter) continue;
      // Adds to the state filter: asking for one of these two ended states together with `open`
      // lists nothing.
      if (open && (task.state == TaskState::Terminee || task.state == TaskState::Echouee)) continue;
      out.push_back(json{{"born", task.born},
                         {"id", task.id},
                         {"parent", task.parent},
                         {"state", state},
                         {"title", task.title},
                         {"updated", task.updated}});
    }
    return pretty(out, "[]");
  }

  if (name == "task_get") {
    auto id = TRY(mcp_args::required_text(args, "id"));
    auto store = TRY(store_of(app));
    auto task = TRY(load_task(*store, project, id));
    // Unlike the list, a task that cannot be serialised is reported as an error, as no fallback
    // could stand for it.
    auto text = to_pretty(task_to_json(task));
    if (!text.ok()) return Err(text.error());
    return *text;
  }

  if (name == "task_create") {
    auto title = TRY(mcp_args::required_text(args, "title"));
    auto store = TRY(store_of(app));
    // Kept in a variable because the reply below compares what was asked with what the created
    // task holds.
    auto born = mcp_args::text(args, "born");
    auto task = TRY(agent_task_create(app, *store, project, title, mcp_args::text(args, "request"),
                                      mcp_args::text(args, "parent"), born, mcp_args::string_list(args, "domain"),
                                      mcp_args::text(args, "nature"), mcp_args::text(args, "goal"),
                                      mcp_args::text(args, "decisions"), mcp_args::string_list(args, "frontier")));
    std::string text = "Tâche créée : " + task.id + " — " + guillemets(task.title) + ", en_attente.";
    auto born_trimmed = born ? trim(*born) : std::string();
    // The task is created even when its origin was dropped, so this adds a warning to a success. A
    // `born` of only spaces trims to nothing and brings no warning.
    if (!born_trimmed.empty() && task.born.empty())
      text += " En revanche l'origine " + guillemets(born_trimmed) +
              " n'a PAS été retenue : identifiant inconnu, ou c'est déjà le parent. Le lien n'existe pas — vérifie "
              "l'identifiant avec tasks_list si tu y tiens.";
    return text;
  }

  if (name == "task_set_state") {
    auto state = TRY(mcp_args::required_text(args, "state"));
    auto id = TRY(mcp_args::required_text(args, "id"));
    auto store = TRY(store_of(app));
    auto task = TRY(agent_task_set_state(app, *store, project, id, state));
    // The state is read from the returned task, not echoed from the argument.
    return task.id + " est maintenant " + task_state_name(task.state) + ".";
  }

  if (name == "task_set_result") {
    auto result = TRY(mcp_args::required_text(args, "result"));
    auto checks = mcp_args::string_list(args, "checks");
    auto notes = mcp_args::text(args, "notes").value_or("");
    auto id = TRY(mcp_args::required_text(args, "id"));
    auto store = TRY(store_of(app));
    auto task = TRY(agent_task_set_result(app, *store, project, id, result, notes, checks));
    // Counts the checks held by the returned task, not the elements the caller sent.
    return task.id + " passe en a_valider, " + std::to_string(task.checks.size()) + " point(s) à vérifier.";
  }

  if (name == "task_start") {
    auto id = TRY(mcp_args::required_text(args, "id"));
    auto store = TRY(store_of(app));
    auto task = TRY(load_task(*store, project, id));
    // Tested before the loop so that the task itself gets its own message, not the one about
    // another task being in the way.
    if (task.state == TaskState::EnCours) return Err(task.id + " tourne déjà.");
    // One running task anywhere in the project is enough to refuse the start.
    for (const auto& other : list_tasks(*store, project)) {
      if (other.state == TaskState::EnCours)
        return Err(guillemets(other.title) + " tourne déjà — une exécution à la fois. " + task.id +
                   " reste en attente.");
    }
    // Offered to every window; the first to claim it runs it.
    auto offers = TRY(start_offers(*app));
    // The same identifier travels in the event and is used to withdraw the offer on both ways out.
    std::string offer = offers->offer(project, id);
    (void)app->emit("tasks://start", ojson(json{{"id", id}, {"offer", offer}, {"projectId", project}}));
    // Twenty waits of 100 ms hold the calling thread for about two seconds at most, plus the
    // loads; the first look comes after 100 ms.
    for (int poll = 0; poll < 20; ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Read again each time, as `task` is a copy from before the offer. A failed load counts as
      // not started yet, and polling goes on.
      auto now = load_task(*store, project, id);
      if (now.ok() && now->state == TaskState::EnCours) {
        offers->withdraw(offer);
        return task.id + " est lancée — " + guillemets(task.title) + ". Son exécution se suit dans l'atelier.";
      }
    }
    offers->withdraw(offer);
    return Err(task.id +
               " n'a PAS été lancée : aucune fenêtre d'atelier ouverte sur ce projet ne l'a prise. Elle reste en "
               "attente.");
  }
  // Reached only when no branch matched the name.
  return Err("outil inconnu : " + name);
}

}  // namespace pm
