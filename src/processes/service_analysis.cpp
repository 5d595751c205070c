// The agent's proposal of services: the analysis prompt it is given, and its answer read back as
// a services.json.

#include "core/ports/oneshot.hpp"
#include "core/runtime.hpp"
#include "processes/command_bodies.hpp"
#include "processes/services.hpp"
#include "projects/projects.hpp"

namespace pm {

// Asks a one-shot agent query what a project can launch and turns its free-text answer into
// checked Service records. services_analyze_command reads the arguments, services_analyze resolves
// the project's root and runs the query inside blocking, and the answer is cut down to its
// outermost braces before parse_service_file judges it. The result goes back as a bare JSON array;
// nothing here writes services.json, so a proposal is only a proposal. The keys and the three
// kinds in the prompt's example must stay in step with that parser, which refuses the whole answer
// for one unknown kind.
const char* const kServicesPrompt =
    "Analyse ce projet et identifie TOUT ce qui est lançable, de deux natures :\n"
    "\n"
    "- `kind: \"service\"` — ça TOURNE jusqu'à ce qu'on l'arrête : serveurs de développement, applications, sites, "
    "workers. Sa réussite est un port qui répond.\n"
    "- `kind: \"build\"` — ça FINIT en laissant quelque chose derrière : compilation, bundle, `dist`, exécutable, "
    "migration appliquée. On le lance parce qu'on veut ce qu'il fabrique.\n"
    "- `kind: \"check\"` — ça FINIT en ne laissant qu'une réponse : tests, typecheck, lint, audit. On le lance pour "
    "savoir, pas pour obtenir.\n"
    "\n"
    "`build` et `check` n'ont jamais de port. Dans le doute entre les deux, demande-toi si la commande **produit un "
    "fichier qu'on utilisera ensuite** : oui → `build`, non → `check`.\n"
    "\n"
    "Méthode, dans cet ordre :\n"
    "1. liste RÉCURSIVEMENT les fichiers de configuration du dépôt — `package.json`, `Cargo.toml`, `Makefile`, "
    "`docker-compose*`, `*.csproj`, `pyproject.toml` — sans t'arrêter à la racine, et en ignorant `node_modules`, "
    "`target`, `dist`, `build`, `.git` ;\n"
    "2. un dépôt contient souvent PLUSIEURS sous-projets côte à côte (un site, une application, une API) : traite "
    "chacun séparément ;\n"
    "3. pour chacun, ouvre le fichier et lis les scripts réellement définis.\n"
    "\n"
    "Règles :\n"
    "- appuie-toi UNIQUEMENT sur des fichiers réels ;\n"
    "- n'invente aucune commande : si tu n'es pas certain, n'inclus pas le service ;\n"
    "- mais n'omets pas un sous-projet parce qu'il est imbriqué : un oubli est invisible pour l'utilisateur ;\n"
    "- `dir` est le chemin RELATIF à la racine du projet depuis lequel la commande doit être lancée (chaîne vide pour "
    "la racine) ;\n"
    "- `port` uniquement si tu le lis quelque part, sinon null ; toujours null pour un `build` ou un `check` ;\n"
    "- `id` en kebab-case, court et stable.\n"
    "\n"
    "`locks` déclare les ressources EXCLUSIVES qu'un lancement retient : deux choses qui partagent un nom ne "
    "tourneront jamais en même temps. N'en mets que si le conflit est RÉEL et vérifiable dans les fichiers :\n"
    "- `\"target\"` pour tout ce qui appelle cargo dans la même racine Rust — cargo pose un verrou sur `target/` ;\n"
    "- `\"port:3000\"` quand deux commandes déclarent le même port ;\n"
    "- laisse `[]` si tu n'es sûr de rien. Un verrou inventé sérialise du travail qui pouvait aller en parallèle, et "
    "personne ne comprendra pourquoi.\n"
    "\n"
    "Réponds UNIQUEMENT avec un bloc ```json, sans aucun texte avant ni après :\n"
    "\n"
    "```json\n"
    "{\"services\":[\n"
    "  {\"id\":\"website\",\"name\":\"Site vitrine\",\"dir\":\"website\",\"command\":\"pnpm dev\",\"port\":3000,"
    "\"kind\":\"service\",\"locks\":[],\"description\":\"une phrase\"},\n"
    "  {\"id\":\"build-rust\",\"name\":\"Build Rust\",\"dir\":\"backend\",\"command\":\"cargo build\",\"port\":null,"
    "\"kind\":\"build\",\"locks\":[\"target\"],\"description\":\"une phrase\"},\n"
    "  {\"id\":\"typecheck\",\"name\":\"Typecheck\",\"dir\":\"app\",\"command\":\"tsc --noEmit\",\"port\":null,"
    "\"kind\":\"check\",\"locks\":[],\"description\":\"une phrase\"}\n"
    "]}\n"
    "```";

// Takes everything from the first opening brace to the last closing one, so a fence or a sentence
// around the object falls away: `ok {"a":1} end` gives `{"a":1}`. Braces are not paired or checked
// here; that is left to the parser. The result is a view into the text, which must outlive it.
std::optional<std::string_view> extract_json_object(std::string_view text) {
  auto first = text.find('{');
  auto last = text.rfind('}');
  // The last test covers text like `} {`, where first is 2 and last is 0: the length below would
  // wrap around instead of describing an object.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  return text.substr(first, last - first + 1);
}

// The root is resolved before the blocking part, so the lambda carries its own copies of app and
// root and never touches the caller's store reference.
Result<std::vector<Service>> services_analyze(const AppHandle& app, Store& store, const std::string& project_id) {
  fs::path root = TRY(project_root_for(store, project_id));
  return blocking("analysis interrupted: ", [app, root]() -> Result<std::vector<Service>> {
    auto query = app->state<OneShotQuery>();
    if (!query) return Err(kNoOneShotQuery);
    OneShotRequest req{root.string(), "services", kServicesPrompt, "sonnet", std::chrono::seconds(300)};
    std::string answer = TRY(query->run(app, req));
    auto object = extract_json_object(answer);
    // Without any object the error quotes the whole answer, as it is all there is to show. Below,
    // a parse failure quotes only the cut object, since the positions in the parser's message
    // count from its first brace.
    if (!object) return Err("unusable answer from the agent:\n" + answer);
    auto parsed = parse_service_file(*object);
    if (!parsed.ok()) return Err("proposition illisible (" + parsed.error() + ") :\n" + std::string(*object));
    return parsed;
  });
}

Result<ojson> services_analyze_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  return services_to_json(TRY(services_analyze(a.app(), *store, id)));
}

}  // namespace pm
