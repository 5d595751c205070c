// Finds words of the other language in a text the page shows: a French word in an English text,
// an English one in a French text. The lists hold the common words that give a language away
// (articles, pronouns, the words of the page's buttons), not the ones both share ("session",
// "commit", "message", "service"); what is code, a placeholder, a path or a quotation is left out.

// Letters English does not write.
const FRENCH_LETTERS = /[àâçéèêëîïôûùüÿœæ]/i;

const FRENCH = new Set(
  (
    "le la les un une des du de au aux et ou où est sont était sera être avoir ont il elle ils elles " +
    "nous vous tu te toi ton ta tes ton mon ma mes son sa ses leur leurs ce cet cette ces qui que quoi " +
    "dont dans pour avec sans sur sous chez par pas ne plus moins très aussi encore déjà rien tout tous " +
    "toute toutes aucun aucune même si alors puis mais car donc quand comme lors depuis entre vers " +
    "nouveau nouvelle nouveaux ouvrir fermer enregistrer supprimer annuler ajouter modifier refuser " +
    "autoriser archiver commiter envoyer arrêter démarrer relancer copier coller fichier fichiers " +
    "dossier dossiers projet projets tâche tâches micro indisponible écris rouvrir oui non jours " +
    "heures semaine semaines mois an ans hier aujourd'hui demain imminent ko octets erreur " +
    "aperçu valider contexte close file " +
    "je moi lui eux en ici voici cela ceci celle celui ceux celles autre autres chaque quelque " +
    "quelques plusieurs seul seule seulement toujours jamais souvent bien peu beaucoup trop assez fois " +
    "avant pendant contre selon sauf votre vos notre nos faire fait faites voir lire ouvre ferme " +
    "garde garder reprendre reprend choisir choisis attendre attend attente lancer lance cliquer " +
    "clique appuie appuyer taper glisser mettre mis prendre pris donner donne trouver trouve " +
    "chercher cherche afficher affiche cacher montrer montre laisser laisse rester reste aller va vont " +
    "peut peuvent doit doivent faut veut sais sait nom noms titre titres texte mot mots ligne lignes " +
    "onglet onglets bouton boutons clavier souris liste vide pleine ancien ancienne dernier suivant " +
    "suivante sortie compte utilisateur utiliser essayer connexion lancement lire enregistrement " +
    "maintenant tard hors oublier retirer renommer choix envoi partout ailleurs ensuite aucunement " +
    "chargement lecture ecriture moins puis sinon parce lequel laquelle lesquels mien tien sien " +
    "on but ignorer continuer passer appliquer confirmer effacer recharger rechercher filtrer trier " +
    "retour aide quitter parcourir me as ouvert ouverte ouverts ouvertes prochain prochaine lu lus vu vus"
  ).split(" "),
);

const ENGLISH = new Set(
  (
    "the an and or of to in into at by for from with without this that these those it its is are " +
    "was were be been being has have had will would can could should must not no yes your you we our " +
    "they their there here what which who when where why how all any some none each every more most " +
    "less than then once only also still yet just again already nothing something anything " +
    "new open close save delete remove add edit cancel deny allow send stop start restart copy " +
    "paste file files folder folders project projects task tasks changed added deleted renamed " +
    "untouched over days day hours hour week weeks month months year years ago today yesterday " +
    "tomorrow write reopen error output installing available untitled breaking down captured weekly " +
    "max unavailable rename " +
    "i me my mine he she him her his us them do does did done doing make made get got go goes going " +
    "went see seen show shows shown look looks read reads write writes keep kept let put take took " +
    "give gave find found try tried use used using need needs want wants like about after before " +
    "during while since until because but if so as on off up down out back first last next other " +
    "others another same own many much few very too well now soon later never always often sometimes " +
    "please sign signed key keys name names title titles line lines window windows button buttons " +
    "list empty full old recent previous settings setting output input account password user users " +
    "loading reading waiting running failed ready finished pending missing wrong right left top " +
    "bottom below above between through across along show hide shown hidden run runs ran nothing " +
    "everything everyone someone people thing things way ways time times word words text here's " +
    "isn't aren't wasn't doesn't don't didn't can't couldn't won't it's that's there's what's you're " +
    "we're they're i'm i've you've let's " +
    "undo redo retry dismiss skip apply discard confirm submit select clear reset refresh reload " +
    "search filter help quit exit browse choose pick drop drag upload download update view views " +
    "loaded saved sent stopped started opened closed removed copied ended"
  ).split(" "),
);

// Words both languages write the same way, or names that are never translated.
export const SHARED = new Set(
  (
    "pellow marsk claude code node node.js npm git github vercel deepinfra anthropic acp mcp json jsonl " +
    "markdown http https localhost url api oauth python dotenv linux x11 wayland webkit gtk keyring " +
    "english français ok opus sonnet haiku id pid ctrl shift alt maj enter esc escape tab backspace " +
    "tokens token commit commits push pull fetch merge rebase hook branch tag diff prompt build dev check " +
    "session sessions service services message messages notes note page pages minute minutes " +
    "kb mb gb b ms s h min max plan ssh cpu ram ù"
  ).split(" "),
);

/** Takes out what is not the page's prose: placeholders, code, paths, addresses, quotations. */
function prose(text: string): string {
  return text
    .replace(/\{[A-Za-z0-9_]+\}/g, " ")
    .replace(/`[^`]*`/g, " ")
    .replace(/«[^»]*»|“[^”]*”|"[^"]*"/g, " ")
    .replace(/\b[a-z]+:\/\/\S+/gi, " ")
    .replace(/(?:~|\.{0,2})?\/?[\w.-]+(?:\/[\w.*-]+)+/g, " ")
    .replace(/\b[\w-]+\.(?:json|jsonl|md|ts|sh|env|mjs|js|toml|yaml|yml|txt)\b/gi, " ")
    .replace(/\b[A-Za-z]+(?:\.[A-Za-z]+)+\b/g, " ");
}

/** The words of `text` that belong to the other language than `lang` ("en" or "fr"). */
export function otherLanguageWords(text: string, lang: string): string[] {
  const found: string[] = [];
  for (const raw of prose(text).match(/[\p{L}][\p{L}'’]*/gu) ?? []) {
    const word = raw.toLowerCase().replace(/’/g, "'");
    const bare = word.replace(/^(?:l|d|j|n|s|c|qu|t|m)'/, "");
    if (SHARED.has(word) || SHARED.has(bare)) continue;
    if (lang === "fr") {
      // "To" and "Go", tera- and giga-octets.
      if (raw === "To" || raw === "Go") continue;
      if (ENGLISH.has(word) && !FRENCH.has(word)) found.push(raw);
    } else if (FRENCH_LETTERS.test(word) || FRENCH.has(word) || /^(?:l|d|qu|n|j)'/.test(word)) {
      if (!ENGLISH.has(word)) found.push(raw);
    }
  }
  return found;
}
