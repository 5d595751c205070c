// Every error text the back end can give the page, read from its sources, has the page's words in
// both languages; and the words read as the page's own.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n";
import { backendWords, errorText } from "./errors";

const SOURCES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../src");
// The MCP server answers the agent's tool calls: its errors go to the agent in its own words.
const NOT_THE_PAGES = [path.join(SOURCES, "mcp")];
// Stands for a variable part (a character no error text holds).
const HOLE = "\uf8ff";

function sourceFiles(folder: string, out: string[] = []): string[] {
  for (const e of fs.readdirSync(folder, { withFileTypes: true })) {
    const p = path.join(folder, e.name);
    if (e.isDirectory()) sourceFiles(p, out);
    else if (/\.(cpp|hpp)$/.test(e.name)) out.push(p);
  }
  return out;
}

// The text of C++ string literals, adjacent ones joined.
function literalText(literals: string): string {
  let out = "";
  for (const m of literals.matchAll(/"((?:[^"\\]|\\.)*)"/g))
    out += m[1]
      .replace(/\\u([0-9a-fA-F]{4})/g, (_, h) => String.fromCharCode(parseInt(h, 16)))
      .replace(/\\x([0-9a-fA-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)))
      .replace(/\\(.)/g, (_, c: string) => ({ n: "\n", t: "\t", r: "\r" })[c] ?? c);
  return out;
}

// Skips a string or character literal starting at `i`; answers the index after it.
function skipQuoted(text: string, i: number): number {
  const q = text[i];
  let j = i + 1;
  while (j < text.length && text[j] !== q) j += text[j] === "\\" ? 2 : 1;
  return j + 1;
}

// The argument text of a call whose "(" is just before `start`.
function callArgument(text: string, start: number): string {
  let depth = 1;
  let j = start;
  while (j < text.length && depth > 0) {
    const c = text[j];
    if (c === '"' || c === "'") {
      j = skipQuoted(text, j);
      continue;
    }
    if (c === "(") depth++;
    else if (c === ")") depth--;
    j++;
  }
  return text.slice(start, j - 1);
}

// `expr` cut at each top-level `sep`.
function splitTop(expr: string, sep: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let from = 0;
  for (let j = 0; j < expr.length;) {
    const c = expr[j];
    if (c === '"' || c === "'") {
      j = skipQuoted(expr, j);
      continue;
    }
    if ("([{".includes(c)) depth++;
    else if (")]}".includes(c)) depth--;
    else if (depth === 0 && expr.startsWith(sep, j)) {
      parts.push(expr.slice(from, j));
      from = j + sep.length;
    }
    j++;
  }
  parts.push(expr.slice(from));
  return parts.map((p) => p.trim());
}

type Constants = Map<string, string>;

// What an error expression gives, its variable parts as holes: literals joined by `+`, a
// `std::string(…)`, a `fmt::format("…{}…", …)`, and named text constants (kName).
function template(expr: string, constants: Constants): string {
  let out = "";
  for (const part of splitTop(expr, "+")) {
    let m: RegExpExecArray | null;
    if (/^("(?:[^"\\]|\\.)*"\s*)+$/.test(part)) out += literalText(part);
    else if ((m = /^std::string\((.*)\)$/s.exec(part))) out += template(m[1], constants);
    else if ((m = /^(?:fmt|std)::format\((.*)\)$/s.exec(part))) {
      const [first] = splitTop(m[1], ",");
      out += first.startsWith('"') ? literalText(first).replace(/\{[^}]*\}/g, HOLE) : HOLE;
    } else if ((m = /^(?:[\w:]*::)?(k[A-Z]\w*)$/.exec(part)) && constants.has(m[1])) out += constants.get(m[1]);
    else out += HOLE;
  }
  return out.replace(/\uf8ff+/g, HOLE);
}

interface Found {
  text: string;
  where: string;
}

// Every text given to the error constructor (`Err(…)`) and every phrase a blocking job puts in
// front of its failure (`blocking("…", …)`), with the first place it appears.
function backendErrorTexts(): Found[] {
  const files = sourceFiles(SOURCES).filter((f) => !NOT_THE_PAGES.some((d) => f.startsWith(d + path.sep)));
  const texts = new Map(files.map((f) => [f, fs.readFileSync(f, "utf8")]));
  const constants: Constants = new Map();
  for (const text of texts.values())
    for (const m of text.matchAll(/\b(k[A-Z]\w*)\s*(?:\[\])?\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g)) constants.set(m[1], literalText(m[2]));
  const found = new Map<string, string>();
  for (const [file, text] of texts) {
    const note = (t: string, index: number) => {
      const words = t.replaceAll(HOLE, "");
      // A text of holes and punctuation alone is another's (a library's, a peer's).
      if (!/\p{L}/u.test(words) || words.charCodeAt(0) < 0x20) return;
      if (!found.has(t)) found.set(t, `${path.relative(SOURCES, file)}:${text.slice(0, index).split("\n").length}`);
    };
    for (const m of text.matchAll(/(?<![\w.])Err\(/g)) note(template(callArgument(text, m.index + 4), constants), m.index);
    for (const m of text.matchAll(/\bblocking\(("(?:[^"\\]|\\.)*")/g)) note(literalText(m[1]) + HOLE, m.index);
  }
  return [...found].map(([t, where]) => ({ text: t, where }));
}

// A text as the back end could give it: each hole a word, or a number where the words take one.
const samples = (t: string) => ["x", "1"].map((hole) => t.replaceAll(HOLE, hole));

afterEach(() => setLanguage("en"));

describe("the back end's error texts", () => {
  const all = backendErrorTexts();

  it("are read from the sources", () => {
    // The extraction itself: a few texts known to be there, with their variable parts.
    const texts = all.map((f) => f.text.replaceAll(HOLE, "{}"));
    expect(texts).toEqual(
      expect.arrayContaining([
        "fichier introuvable : {}",
        "the system keyring is locked: unlock it, then try again",
        "no answer for `{}`",
        "lecture du journal interrompue : {}",
      ]),
    );
    expect(all.length).toBeGreaterThan(150);
  });

  it("each have the page's words in both languages", () => {
    for (const lang of ["en", "fr"] as const) {
      setLanguage(lang);
      const missing = all.filter((f) => !samples(f.text).some((s) => backendWords(s) !== null));
      expect(missing.map((f) => `${JSON.stringify(f.text.replaceAll(HOLE, "{}"))} (${f.where})`)).toEqual([]);
    }
  });
});

describe("the page's words for them", () => {
  it.each<[string, string, string]>([
    ["fichier introuvable : missing.md", "File not found: missing.md", "Fichier introuvable : missing.md"],
    [
      "coffre indisponible : The name org.freedesktop.secrets was not provided by any .service files",
      "The system keyring cannot be reached: is a keyring service (GNOME Keyring, KWallet) running?",
      "Le trousseau du système est injoignable : un service de trousseau (GNOME Keyring, KWallet) tourne-t-il ?",
    ],
    [
      "coffre indisponible : no session bus: DBUS_SESSION_BUS_ADDRESS is not set",
      "The system keyring cannot be reached: this program was started outside a desktop session, with no session bus (DBUS_SESSION_BUS_ADDRESS is not set). Start it from the desktop.",
      "Le trousseau du système est injoignable : ce programme a été lancé hors d’une session de bureau, sans bus de session (DBUS_SESSION_BUS_ADDRESS n’est pas défini). Lance-le depuis le bureau.",
    ],
    [
      "clé « alice » : Vercel a répondu 401 : token revoked ; clé « bob » : réponse illisible : unexpected end",
      "key “alice”: Vercel answered 401: token revoked; key “bob”: The service's answer could not be read.",
      "clé « alice » : Vercel a répondu 401 : token revoked ; clé « bob » : La réponse du service est illisible.",
    ],
    [
      "clé « bob » : the system keyring is locked: unlock it, then try again",
      "key “bob”: The system keyring is locked: unlock it (the desktop asks for its password), then try again.",
      "clé « bob » : Le trousseau du système est verrouillé : déverrouille-le (le bureau demande son mot de passe), puis réessaie.",
    ],
    [
      "lecture du journal interrompue : task cancelled: no thread",
      "The operation was interrupted: try again.",
      "L'opération a été interrompue : réessaie.",
    ],
    [
      "a running sub-task cannot be deleted: Write the tests (t-12)",
      "A running sub-task cannot be deleted: Write the tests (t-12).",
      "Une sous-tâche en cours ne peut pas être supprimée : Write the tests (t-12).",
    ],
    [
      'DeepInfra answered 401 Unauthorized: {"detail":"invalid token"}',
      "The speech service refused this project's DeepInfra key. Check it in the top-left menu → Project settings.",
      "Le service de dictée a refusé la clé DeepInfra de ce projet. Vérifie-la dans le menu en haut à gauche → Réglages du projet.",
    ],
    [
      "DeepInfra answered 403 Forbidden",
      "The speech service does not allow this DeepInfra key to transcribe. Check the key's rights on DeepInfra.",
      "Le service de dictée n'autorise pas cette clé DeepInfra à transcrire. Vérifie les droits de la clé chez DeepInfra.",
    ],
    [
      "DeepInfra answered 429 Too Many Requests: slow down",
      "The speech service is receiving too many requests for this key. Wait a moment, then try again.",
      "Le service de dictée reçoit trop de demandes pour cette clé. Attends un moment, puis réessaie.",
    ],
    [
      "DeepInfra answered 503 Service Unavailable",
      "The speech service failed (503). Try again in a moment.",
      "Le service de dictée a échoué (503). Réessaie dans un moment.",
    ],
    [
      "DeepInfra answered 413 Payload Too Large: too big",
      "The speech service refused the recording (413).",
      "Le service de dictée a refusé l'enregistrement (413).",
    ],
    [
      "appel impossible : Operation timed out after 90001 milliseconds with 0 bytes received",
      "The service did not answer in time. Try again in a moment.",
      "Le service n'a pas répondu à temps. Réessaie dans un moment.",
    ],
    [
      "Permission denied",
      "Something went wrong. The details are in the program's log.",
      "Quelque chose n'a pas marché. Le détail est dans le journal du programme.",
    ],
  ])("%s", (text, en, fr) => {
    setLanguage("en");
    expect(errorText(text)).toBe(en);
    setLanguage("fr");
    expect(errorText(text)).toBe(fr);
  });

  it("keep a peer's own words, and an agent's message, as they are", () => {
    setLanguage("fr");
    expect(errorText("! [rejected] main -> main (non-fast-forward)", { peer: true })).toBe("! [rejected] main -> main (non-fast-forward)");
    expect(errorText('{"code":-32603,"message":"Overloaded"}')).toBe("Overloaded");
    expect(errorText("nothing to commit", { peer: true })).toBe("Rien à commiter.");
  });

  // What git says of a refusal the person can act on reads in the page's words, even from a peer.
  it.each<[string, string, string]>([
    [
      "On branch main\nYour branch is up to date with 'origin/main'.\n\nnothing to commit, working tree clean",
      "git found nothing to commit: the chosen files are already as the last commit has them.",
      "git n'a rien trouvé à commiter : les fichiers choisis sont déjà tels que le dernier commit les a.",
    ],
    [
      'On branch main\nChanges not staged for commit:\n\tmodified:   notes.md\n\nno changes added to commit (use "git add" and/or "git commit -a")',
      "git found nothing to commit: the chosen files are already as the last commit has them.",
      "git n'a rien trouvé à commiter : les fichiers choisis sont déjà tels que le dernier commit les a.",
    ],
    [
      "fatal: could not read Username for 'https://example.test': No such device or address",
      "The remote https://example.test asks for a user name and password, and git has no way to ask for them here: set up a credential helper or a token for it (in a terminal), then try again.",
      "Le distant https://example.test demande un nom d'utilisateur et un mot de passe, et git n'a aucun moyen de les demander ici : configure un assistant d'identifiants ou un jeton pour lui (dans un terminal), puis réessaie.",
    ],
    [
      "remote: Invalid username or token.\nfatal: Authentication failed for 'https://example.test/a.git/'",
      "The remote https://example.test/a.git/ refused the credentials git gave: renew them (the token, or what the credential helper keeps), then try again.",
      "Le distant https://example.test/a.git/ a refusé les identifiants donnés par git : renouvelle-les (le jeton, ou ce que garde l'assistant d'identifiants), puis réessaie.",
    ],
    [
      "git@example.test: Permission denied (publickey).\nfatal: Could not read from remote repository.\n\nPlease make sure you have the correct access rights\nand the repository exists.",
      "The remote refused this computer's ssh key: add the key to your account there, then try again.",
      "Le distant a refusé la clé ssh de cet ordinateur : ajoute la clé à ton compte chez lui, puis réessaie.",
    ],
  ])("git: %s", (text, en, fr) => {
    setLanguage("en");
    expect(errorText(text, { peer: true })).toBe(en);
    setLanguage("fr");
    expect(errorText(text, { peer: true })).toBe(fr);
  });
});
