/*
 * Holds the MCP tool descriptions as one JSON text and builds from it the listing that suits a
 * project's tasks setting. The text is parsed once, on first use, and kept for the life of the
 * process; callers receive copies. The listing walks such a copy in order and drops entries by
 * name alone, so a tool's name decides both what it is called and which settings show it. Neither
 * function changes the kept catalogue, so the same setting gives the same listing each time.
 */
#include "mcp/catalogue.hpp"

namespace pm {

namespace {

// The fourteen tools in catalogue order. Their texts are the program's standing instructions to
// the agent: they go out exactly as written here.
const char* const kCatalogue = R"json(
[
 {
  "name": "services_list",
  "description": "Liste les services déclarés du projet et leur état RÉEL. Champ `ready` à trois valeurs : true = le port répond, le service est utilisable ; false = lancé mais le port ne répond pas encore, c'est le boot ; null = indéterminable, aucun port déclaré ni détecté, on ne prétend pas savoir. Champ `url` = l'adresse à laquelle joindre le service, null si aucun port n'est connu — ne la déduis pas toi-même. À utiliser avant toute supposition sur ce qui tourne.",
  "inputSchema": {
   "type": "object",
   "properties": {},
   "additionalProperties": false
  }
 },
 {
  "name": "service_start",
  "description": "Lance une chose déclarée, par son identifiant — un SERVICE (tourne jusqu'à ce qu'on l'arrête) ou une COMMANDE déclarée (build, test, installation : elle finit, et son code de sortie est le résultat). C'est aussi ainsi qu'on demande un build. À ne pas confondre avec les tâches du projet, qui sont des unités de travail et passent par les outils task_* : ici on lance, là on suit un travail. Ne jamais lancer ça par un shell : cette commande est la seule qui sache ce qui tourne déjà et quelles ressources sont prises. Elle peut répondre qu'une autre chose retient un verrou — alors RIEN n'a été lancé, et il faut attendre ou arrêter ce qui bloque. Avec `wait: true`, rend la main sur un VERDICT plutôt que tout de suite ; c'est le défaut pour une tâche, dont le résultat est tout l'intérêt.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "id": {
     "type": "string",
     "description": "identifiant du service"
    },
    "wait": {
     "type": "boolean",
     "description": "attendre le verdict au lieu de rendre la main aussitôt ; vrai par défaut pour une tâche, faux pour un service"
    },
    "timeoutMs": {
     "type": "number",
     "description": "délai maximum d'attente, 60000 par défaut"
    }
   },
   "additionalProperties": false,
   "required": [
    "id"
   ]
  }
 },
 {
  "name": "run_start",
  "description": "Lance une commande longue que l'ATELIER possède et affiche — installation de dépendances, build ponctuel, publication, migration. À utiliser dès qu'une commande shell dure plus de quelques secondes : lancée par toi, elle est invisible (l'appel d'outil se termine avant elle, et l'humain lit « terminé » alors que rien n'est fini) ; lancée par ici, elle apparaît dans le fil, dans le bandeau au-dessus du champ de saisie et dans la barre du bas, avec sa sortie en direct et un bouton pour l'arrêter. Deux façons de s'en servir : `wait: true` quand le RÉSULTAT COMMANDE LA SUITE — tu récupères le code de sortie et, s'il a échoué, les dernières lignes ; sinon on te rend la main tout de suite, et la fin viendra te trouver. Pour ce qui est DÉCLARÉ dans le projet, utilise `service_start` — lui seul connaît les verrous.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "name": {
     "type": "string",
     "description": "ce qu'on lira sur l'onglet — trois mots, pas la ligne de commande"
    },
    "command": {
     "type": "string",
     "description": "la commande, telle qu'on la taperait"
    },
    "dir": {
     "type": "string",
     "description": "dossier de lancement, relatif à la racine ; vide = la racine"
    },
    "wait": {
     "type": "boolean",
     "description": "attendre le verdict au lieu de rendre la main. Mets-le à vrai dès que tu dois enchaîner sur le résultat : un tour qui se termine ne peut plus rien apprendre, et personne ne te réveillera. Faux par défaut — tu es alors prévenu de la fin si ton tour dure encore, et la situation te le rappellera au tour suivant sinon."
    },
    "timeoutMs": {
     "type": "number",
     "description": "délai maximum d'attente, 600000 par défaut et par plafond. Le dépasser n'est pas une erreur : la commande continue, son identifiant reste bon, et sa fin te sera annoncée puisque tu ne l'as pas obtenue."
    }
   },
   "additionalProperties": false,
   "required": [
    "command"
   ]
  }
 },
 {
  "name": "service_stop",
  "description": "Arrête un service et tout son arbre de processus.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "id": {
     "type": "string"
    }
   },
   "additionalProperties": false,
   "required": [
    "id"
   ]
  }
 },
 {
  "name": "service_restart",
  "description": "Arrête puis relance un service, et ATTEND qu'il réponde. Le verdict te dit s'il est prêt et à quelle adresse — inutile de sonder ensuite : juste après un redémarrage, service_logs ne rend que le préambule du démarrage. Mets `wait: false` seulement si tu ne comptes pas t'en servir dans ce tour.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "id": {
     "type": "string"
    },
    "wait": {
     "type": "boolean",
     "description": "attendre qu'il soit prêt ; vrai par défaut"
    },
    "timeoutMs": {
     "type": "number",
     "description": "délai maximum d'attente, 60000 par défaut"
    }
   },
   "additionalProperties": false,
   "required": [
    "id"
   ]
  }
 },
 {
  "name": "ask",
  "description": "Pose une question à l'humain et ATTEND sa réponse. À utiliser dès qu'un choix t'appartiendrait sans qu'il te revienne : une convention à trancher, deux approches possibles, un doute sur l'intention. Ne devine pas et n'enchaîne pas sur une hypothèse — demande. Rend { answer, picked, free } : `picked` est l'indice de l'option choisie, `free` vaut true quand la réponse a été écrite librement plutôt que choisie.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "question": {
     "type": "string",
     "description": "la question, courte et sans préambule"
    },
    "options": {
     "type": "array",
     "description": "les réponses proposées, 2 à 5. Facultatif : sans options, c'est une question ouverte.",
     "items": {
      "type": "object",
      "properties": {
       "label": {
        "type": "string",
        "description": "la réponse, quelques mots"
       },
       "hint": {
        "type": "string",
        "description": "ce que ce choix implique, une ligne"
       }
      },
      "required": [
       "label"
      ]
     }
    }
   },
   "additionalProperties": false,
   "required": [
    "question"
   ]
  }
 },
 {
  "name": "fork",
  "description": "Ouvre une conversation PARALLÈLE à partir de celle-ci et lui confie un travail. Elle hérite de tout ce qu'on vient de se dire — tu n'as rien à réexpliquer — puis part de son côté : elle travaille pendant que ce fil-ci continue. Deux usages, un seul outil : quand un travail va produire beaucoup de bruit (essais, lectures, allers-retours) et que ce fil doit rester lisible ; et quand tu veux lancer quelque chose sans bloquer la conversation. Rend la main TOUT DE SUITE, sans le résultat : un repère s'affiche ici, l'humain ira le lire quand il voudra. N'attends rien d'elle dans ce tour-ci. À ne pas utiliser pour ce qui tient en une réponse — un fil de plus a un coût.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "title": {
     "type": "string",
     "description": "ce qu'on lira sur l'onglet — trois ou quatre mots, le sujet et pas le verbe"
    },
    "brief": {
     "type": "string",
     "description": "ce qu'elle doit faire : le but, la limite de ce qu'elle touche, et à quoi on verra que c'est fait. Écris-le pour quelqu'un qui a lu cette conversation — c'est le cas — mais nomme quand même les fichiers et les décisions qui comptent."
    }
   },
   "additionalProperties": false,
   "required": [
    "title",
    "brief"
   ]
  }
 },
 {
  "name": "tasks_list",
  "description": "Liste les tâches du projet : id, titre, état, parent, origine (`born`). C'est la source de vérité — n'écris JAMAIS un fichier de tâche à la main, le format et le vocabulaire d'états sont tenus par ces outils.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "state": {
     "type": "string",
     "description": "ne garder qu'un état : en_attente, en_cours, a_valider, terminee, echouee, bloquee"
    },
    "open": {
     "type": "boolean",
     "description": "ne garder que les tâches non closes"
    }
   },
   "additionalProperties": false
  }
 },
 {
  "name": "task_get",
  "description": "Lit une tâche entière : la demande d'origine, le rendu, les vérifications.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "id": {
     "type": "string"
    }
   },
   "additionalProperties": false,
   "required": [
    "id"
   ]
  }
 },
 {
  "name": "task_create",
  "description": "Crée une tâche. L'identifiant et les dates sont produits par l'outil — ne les fournis pas et ne les invente pas. Le titre doit être un résumé court et lisible, pas le verbatim de la demande : la demande complète va dans `request`.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "title": {
     "type": "string",
     "description": "résumé court, une ligne"
    },
    "request": {
     "type": "string",
     "description": "la demande complète, telle quelle"
    },
    "parent": {
     "type": "string",
     "description": "id de la tâche parente, pour une sous-tâche"
    },
    "born": {
     "type": "string",
     "description": "l'identifiant de la tâche dont celle-ci EST NÉE. Un lien latéral, sans hiérarchie : on travaillait sur celle-là, et elle a fait apparaître celle-ci. À ne pas confondre avec `parent`, qui découpe un but en morceaux PRÉVUS — ici rien n'était prévu, et les deux tâches restent de plein droit. Un seul identifiant : naître a une origine. Si tu donnes déjà `parent` et que c'est la même tâche, laisse ce champ vide — la filiation le dit. Un identifiant inconnu n'est pas retenu, et on te le dira plutôt que de te laisser croire au lien."
    },
    "domain": {
     "type": "array",
     "description": "les zones du produit que la tâche touche. Choisis UNIQUEMENT parmi les identifiants listés dans la situation ; n'en invente aucun, un domaine inconnu est ignoré. Plusieurs sont normaux — une retouche touche souvent deux zones, et ce n'est pas une raison de scinder la tâche. Omets si tu ne sais pas.",
     "items": {
      "type": "string"
     }
    },
    "nature": {
     "type": "string",
     "description": "ce que la tâche est. `bug` : quelque chose marchait ou devrait marcher et ne marche pas. `feature` : quelque chose de neuf. `chore` : remaniement, nettoyage, mise à jour — rien ne doit changer à l'écran. Omets si aucune ne va : mieux vaut pas classé que mal classé.",
     "enum": [
      "bug",
      "feature",
      "chore"
     ]
    },
    "goal": {
     "type": "string",
     "description": "RÉSERVÉ AUX BUTS. Un but est une grosse chose qu'on va découper en sous-tâches — « éditeur de cinématique », « refonte de l'inspecteur ». Écris ce qu'on vise ET à quoi on saura que c'est fini. Une tâche ordinaire n'a pas de but : elle a une demande, et ce champ reste vide. Si tu fournis `parent`, n'y touche pas — c'est le parent qui porte le but."
    },
    "decisions": {
     "type": "string",
     "description": "Ce qui a été TRANCHÉ en discutant, et pourquoi. « On vendore le tokenizer plutôt que publier un paquet partagé, parce qu'il n'importe rien et qu'il n'y a pas de workspace pnpm » : un choix qui engage la suite, avec sa raison.\n\nN'IMPORTE QUELLE TÂCHE peut en porter — un but comme une retouche, une sous-tâche comme sa mère. Une tâche ordinaire tranche parfois pour de bon, et l'arbitrage vaut alors autant que celui d'un but.\n\nMAIS OMETS LE CHAMP si rien n'a été tranché, et c'est le cas de la plupart des tâches. Ce champ ne vaut que parce qu'il est rare : ce qu'on y cherche, c'est l'endroit où sont les arbitrages qui comptent. Une tâche qui décide à chaque fois n'a plus de décisions, elle a un journal — et un journal, personne ne le relit. Faire un choix technique en travaillant n'est pas trancher : trancher, c'est fermer une option qu'on aurait pu prendre.\n\nLA FORME, et elle n'est pas négociable — une décision se lit en deux temps : **une phrase en gras** qui énonce le choix, puis une ou deux phrases qui donnent la raison. Rien d'autre. On doit pouvoir ne lire que le gras et avoir tous les arbitrages. Trois phrases par décision au plus : une justification qui déborde n'est pas plus convaincante, elle est seulement moins relue.\n\nCE QUI N'Y VA PAS. Un fait qui reste vrai EN DEHORS de ce but. Le test : « est-ce que ça vaudrait encore pour une autre feature du même domaine ? » Si oui, ce n'est pas une décision de ce but — c'est un fait de domaine ou de projet. Le réexpliquer ici le condamne à être réexpliqué la fois suivante, et c'est ce qui fait gonfler les décisions sans qu'on voie pourquoi. Dis-le plutôt en une ligne dans la conversation : l'humain décidera de le promouvoir.\n\nUne décision longue est presque toujours un fait rangé au mauvais niveau, pas une décision compliquée."
    },
    "frontier": {
     "type": "array",
     "description": "RÉSERVÉ AUX BUTS. Ce qui reste à faire et n'a PAS encore de sous-tâche : les zones d'ombre, les questions ouvertes, ce dont on a parlé sans le découper. Une ligne par élément, pas de date, pas d'ordre, pas d'estimation — c'est une liste de choses, jamais un plan. Ce champ empêche la progression de mentir : sans lui, « 3 sur 7 » laisse croire à une fin qui n'existe pas. Ce qui devient une sous-tâche en sort.",
     "items": {
      "type": "string"
     }
    }
   },
   "additionalProperties": false,
   "required": [
    "title"
   ]
  }
 },
 {
  "name": "task_set_state",
  "description": "Change l'état d'une tâche. Vocabulaire fermé : en_attente (pas commencée), en_cours (tu y travailles), a_valider (fini de ton côté, l'humain doit regarder), terminee (clos — c'est l'humain qui clôt, pas toi), echouee, bloquee (tu t'arrêtes et tu poses une question : ce n'est pas un échec).",
  "inputSchema": {
   "type": "object",
   "properties": {
    "id": {
     "type": "string"
    },
    "state": {
     "type": "string"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "state"
   ]
  }
 },
 {
  "name": "task_start",
  "description": "Lance une tâche en attente : l'atelier ouvre l'exécution avec son cadrage. À n'appeler que si l'humain vient de le demander — on ne lance jamais parce qu'on a cru comprendre. Rend une erreur explicite si rien ne l'a prise en charge : dans ce cas elle n'est PAS partie, dis-le tel quel plutôt que d'annoncer un lancement.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "id": {
     "type": "string"
    }
   },
   "additionalProperties": false,
   "required": [
    "id"
   ]
  }
 },
 {
  "name": "task_set_result",
  "description": "Écrit ce que tu as fait et bascule la tâche en a_valider. Trois temps, et un seul est obligatoire : ce qui a été fait, ce que tu as vu sans le faire, ce qui reste à vérifier.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "id": {
     "type": "string"
    },
    "result": {
     "type": "string",
     "description": "ce qui a été fait. Factuel, cite les fichiers touchés — pas de prose."
    },
    "notes": {
     "type": "string",
     "description": "ce que tu as VU SANS LE FAIRE : un problème à côté, une piste, une dette aperçue en passant. Omets s'il n'y a rien — la plupart des tâches ne signalent rien, et une note inventée coûte plus qu'elle ne rapporte."
    },
    "checks": {
     "type": "array",
     "description": "ce que l'humain doit vérifier lui-même. Une action par ligne, avec le résultat attendu.",
     "items": {
      "type": "string"
     }
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "result"
   ]
  }
 },
 {
  "name": "service_logs",
  "description": "Dernières lignes de sortie d'un service ou d'une commande. Avec `match`, on filtre d'abord et on coupe ensuite : c'est ce qu'il faut quand un démarrage bavard a repoussé l'erreur hors des dernières lignes. Les logs complets sont aussi sur disque, dans .pellow-marsk/logs/<id>.log, et se lisent avec les outils de fichiers.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "id": {
     "type": "string"
    },
    "lines": {
     "type": "number",
     "description": "nombre de lignes finales, 80 par défaut"
    },
    "match": {
     "type": "string",
     "description": "ne garder que les lignes contenant ce texte, casse indifférente. Le filtre s'applique AVANT la coupe."
    }
   },
   "additionalProperties": false,
   "required": [
    "id"
   ]
  }
 }
])json";

}  // namespace

// Returns by value, so the caller owns a full copy of the tree and may edit it without touching
// what later calls see. The price is a deep copy on each call, descriptions and schemas included.
// The array keeps the order in which the tools are written, but inside an object the keys are
// sorted: a descriptor written as name, description, inputSchema comes out as description,
// inputSchema, name.
json mcp_tool_descriptors() {
  // A function-local static is initialised once, even when several threads arrive together. A
  // syntax error in the literal therefore shows up at the first call, not at compile time, as an
  // exception from the parser; the static then stays uninitialised and the next call tries again.
  // Because the literal is raw, its backslashes reach the parser untouched: the \n\n in the
  // `decisions` text becomes two line breaks only here. A straight double quote inside a
  // description needs a backslash, and the text has to be valid UTF-8 for its accents to parse.
  // Unlike parse_strict, this call does not report a repeated key.
  static const json catalogue = json::parse(kCatalogue);
  // The static is const, so this return copies it and cannot move from it. Returning a reference
  // instead would tie callers to the shared tree and would stop mcp_tool_listing from taking its
  // entries as non-const.
  return catalogue;
}

// Starts from the whole catalogue and skips what the setting does not allow, keeping the order of
// the rest. With the present fourteen entries, "fork" lists all of them, "on" lists thirteen,
// leaving out `fork`, and any other value lists seven: the five service tools, `run_start` and
// `ask`. An unknown or empty setting is no error; it gives that smallest listing. The setting is
// only read during the call, so the view need not outlive it.
json mcp_tool_listing(std::string_view tasks_setting) {
  // The comparison is exact and case-sensitive: "On" or "true" counts as neither value and hides
  // the task tools. "fork" is named here too because it includes everything "on" gives; without
  // it, that setting would show `fork` but lose the six task tools.
  const bool tasks = tasks_setting == "on" || tasks_setting == "fork";
  // Kept apart from the flag above since "on" must show the task tools and still hide `fork`. The
  // settings thus form three steps, each adding to the one before, and no value shows `fork`
  // without the task tools.
  const bool fork = tasks_setting == "fork";
  // Made an array explicitly because a default json value is null: if no entry were kept, the
  // result would then carry "tools": null rather than an empty list.
  json tools = json::array();
  // The temporary returned by the call lives until the loop ends, so references into it stay valid
  // in the body. It is this call's private copy and not const, which is why the entries can bind
  // to a plain `auto&` and why the non-const lookup below cannot alter the kept catalogue.
  for (auto& tool : mcp_tool_descriptors()) {
    // On a non-const object, operator[] adds a missing key with a null value instead of failing.
    // An entry without a name would thus get a null one in this copy, and the string check below
    // is what handles it. An entry that is neither an object nor null would make the lookup throw.
    const auto& name = tool["name"];
    // An entry whose name is not a string matches neither filter and goes into the listing under
    // every setting. The check also has to come before get_ref, which throws when the value is of
    // another type.
    if (name.is_string()) {
      // Refers to the string held inside the entry, without copying it, and is valid as long as
      // the entry is left unchanged. Both filters read it before the entry is added to the result.
      const auto& n = name.get_ref<const std::string&>();
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test: `tasks_list` and `task_get` match, and a name with "task" further in would not. Only
      // the name counts; `service_start` speaks of tasks in its description and is still listed. A
      // new tool whose name begins with "task" falls under this rule with no change here, while
      // one with another name shows under every setting unless it gets a test of its own.
      if (n.rfind("task", 0) == 0 && !tasks) continue;
      // Compares the whole name, not a prefix, so a tool called `fork_list`, say, would not be
      // hidden by this line. With "on", `fork` is the one entry dropped.
      if (n == "fork" && !fork) continue;
    }
    // Copies the entry as it stands, so name, description and schema reach the listing unaltered.
    // Appending in loop order keeps the catalogue order, with gaps closed: under a setting that
    // hides the task tools, `service_logs` comes right after `ask`.
    tools.push_back(tool);
  }
  // Both pairs of braces matter: the inner pair is read as a key with its value, which makes the
  // outer one an object. With a single pair, the result would be a two-element array holding the
  // string "tools" and the list. The move hands the finished array over without another deep copy,
  // and `tools` is not used afterwards.
  return json{{"tools", std::move(tools)}};
}

}  // namespace pm
