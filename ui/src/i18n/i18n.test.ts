import { afterEach, describe, expect, it } from "vitest";
import { en } from "./en";
import { fr } from "./fr";
import {
  answersKey,
  countKey,
  formatMoney,
  getLanguage,
  initLanguage,
  locale,
  pickLanguage,
  setLanguage,
  subscribeLanguage,
  translate,
  type TextKey,
} from "./index";

function keysOf(tree: Record<string, Record<string, string>>): string[] {
  return Object.entries(tree).flatMap(([ns, texts]) => Object.keys(texts).map((k) => `${ns}.${k}`));
}

afterEach(() => setLanguage("en"));

describe("catalogue", () => {
  it("has 40 namespaces and the same 862 keys in English and French", () => {
    expect(Object.keys(en)).toHaveLength(40);
    const enKeys = keysOf(en);
    expect(enKeys).toHaveLength(862);
    expect(keysOf(fr as unknown as Record<string, Record<string, string>>)).toEqual(enKeys);
  });

  it("gives every key a text in both languages, with the same placeholders", () => {
    const placeholders = (s: string) => (s.match(/\{[A-Za-z0-9_]+\}/g) ?? []).sort();
    let withPlaceholders = 0;
    for (const key of keysOf(en)) {
      const [ns, k] = key.split(".");
      const e = (en as Record<string, Record<string, string>>)[ns][k];
      const f = (fr as Record<string, Record<string, string>>)[ns][k];
      expect(e.trim(), key).not.toBe("");
      expect(f.trim(), key).not.toBe("");
      expect(placeholders(f), key).toEqual(placeholders(e));
      if (placeholders(e).length) withPlaceholders++;
    }
    expect(withPlaceholders).toBe(237);
  });

  it("names the product as pellow-marsk in its three texts", () => {
    expect(en.menu.about).toBe("About pellow-marsk");
    expect(fr.onboarding.hello).toContain("pellow-marsk");
    expect(fr.app.windowProjects).toBe("pellow-marsk — projets");
  });
});

describe("translate", () => {
  it.each([
    ["en", "services.open", { port: 5173 }, "Open localhost:5173"],
    ["fr", "services.open", { port: 5173 }, "Ouvrir localhost:5173"],
    ["en", "services.open", undefined, "Open localhost:{port}"],
    ["en", "common", undefined, "common"],
    ["fr", "nowhere.key", undefined, "nowhere.key"],
    ["fr", "common.copy.deeper", undefined, "common.copy.deeper"],
    ["fr", "menu.resetLayout", undefined, "Réinitialiser la disposition"],
    // A language without a catalogue falls back to English text by text.
    ["de", "menu.resetLayout", undefined, "Reset the layout"],
    ["en", "plan.resets", { name: "Session", when: "{name}" }, "Session — resets {name}"],
  ])("%s %s %j", (lang, key, values, expected) => {
    setLanguage(lang);
    // Some are no keys of en.ts, to show what the lookup falls back to.
    expect(translate(key as TextKey, values)).toBe(expected);
  });

  it("keeps a placeholder that has no value, braces included", () => {
    setLanguage("en");
    const text = translate("services.blocked", { name: "db" });
    expect(text).toContain("db");
    expect(text).toContain("{lock}");
  });

  it("does not read inherited properties as texts", () => {
    expect(translate("common.constructor" as TextKey)).toBe("common.constructor");
    expect(translate("toString" as TextKey)).toBe("toString");
  });
});

describe("language choice", () => {
  it.each([
    [null, "fr-CA", "fr"],
    [null, "FR", "fr"],
    [null, "en-GB", "en"],
    [null, "de-DE", "en"],
    [null, undefined, "en"],
    ["en", "fr-FR", "en"],
    ["fr", "en-US", "fr"],
    ["de", "fr-FR", "de"],
  ])("stored %s, browser %s gives %s", (stored, browser, expected) => {
    expect(pickLanguage(stored, browser)).toBe(expected);
  });

  it("reads the stored locale at start, stores a choice and tells subscribers", () => {
    localStorage.setItem("locale", "fr");
    expect(initLanguage()).toBe("fr");
    expect(document.documentElement.lang).toBe("fr");
    const seen: string[] = [];
    const off = subscribeLanguage((l) => seen.push(l));
    setLanguage("en");
    expect(document.documentElement.lang).toBe("en");
    off();
    setLanguage("fr");
    expect(seen).toEqual(["en"]);
    expect(localStorage.getItem("locale")).toBe("fr");
    expect(getLanguage()).toBe("fr");
  });

  it("formats by language", () => {
    expect(locale("fr")).toBe("fr-FR");
    expect(locale("de")).toBe("en-US");
    expect(formatMoney(12.5, 2, "fr")).toBe("12,50 $");
    expect(formatMoney(12.5, 2, "en")).toBe("$12.50");
  });
});

// Every text that shows a count, in both languages, with the count at 1 (and at 0, singular in
// French): the noun agrees. A new counted text must be added here.
describe("counts", () => {
  const tree = en as Record<string, Record<string, string>>;
  const counted = keysOf(tree).filter(
    (key) => !key.endsWith("One") && !/One[A-Z]\w*$/.test(key) && /\{(count|n)\}/.test(tree[key.split(".")[0]][key.split(".")[1]]),
  );
  // The start of each text for a count of 1: English, French.
  const singular: Record<string, [string, string]> = {
    "services.toSort": ["1 to sort", "1 à trier"],
    "conversation.permissionMore": ["1 more", "1 de plus"],
    "tasks.noTaskYet": ["1 with no task", "1 sans tâche"],
    "usage.answers": ["1 answer · 1 session", "1 réponse · 1 session"],
    "usage.sidechains": ["Including 1 answer from", "Dont 1 réponse de"],
    "threads.tipWarm": ["1 token, warm", "1 token, encore"],
    "threads.tipCold": ["1 token, and", "1 token, et"],
    "threads.tipDark": ["1 token. How", "1 token. Le"],
    "bottom.leftovers": ["1 process left running", "1 processus laissé en marche"],
    "captures.create": ["Create 1 task(s)", "Créer 1 tâche(s)"],
    "captures.pending": ["1 proposed", "1 proposée"],
    "git.changes": ["1 change", "1 modif"],
    "git.toPush": ["1 to push", "1 à pousser"],
    "git.toPull": ["1 to pull", "1 à récupérer"],
    "taskDetail.left": ["1 left", "1 restante"],
    "taskDetail.notTicked": ["1 check(s) not ticked", "1 vérification(s) non cochée(s)"],
    "preview.sessionOn": ["Session running — 1 waiting", "Séance en cours — 1 en attente"],
    "preview.hidePins": ["Hide 1 pin", "Masquer 1 épingle"],
    "preview.queueFull": ["1 remark waiting", "1 remarque en attente"],
    "preview.resolve": ["Resolve 1 capture", "Résoudre 1 capture"],
    "preview.transcribing": ["transcribing…", "transcription…"],
    "preview.showPins": ["Show 1 pin", "Montrer 1 épingle"],
    "preview.framed": ["1 remark was made", "1 remarque a été"],
    "session.showWork": ["Show execution threads too (1)", "Montrer aussi les fils d'exécution (1)"],
    "taskCard.moreKids": ["+1 more", "+1 de plus"],
    "taskCard.checkLeft": ["1 check left", "1 vérification restante"],
    "taskCard.checksLeft": ["1 checks left", "1 vérifications restantes"], // the caller takes checkLeft for one
    "time.minutes": ["1m ago", "il y a 1 min"],
    "time.hours": ["1h ago", "il y a 1 h"],
    "time.days": ["1d ago", "il y a 1 j"],
    "time.weeks": ["1w ago", "il y a 1 sem."],
    "time.months": ["1mo ago", "il y a 1 mois"],
    "time.years": ["1y ago", "il y a 1 an"],
    "pull.commits": ["1 commit", "1 commit"],
    "pull.files": ["1 file", "1 fichier"],
    "pull.diverged": ["Your branch has diverged: 1 local commit the", "Ta branche a divergé : 1 commit local que"],
    "pull.dirty": ["1 local change. Git will refuse if it is", "1 modification locale. Git refusera si elle"],
    "push.commitCount": ["1 commit", "1 commit"],
    "push.fileCount": ["1 file", "1 fichier"],
    "push.touchedBy": ["1 commit · src", "1 commit · src"],
    "commit.progress": ["Committing 1 file in", "Commit de 1 fichier dans"],
    "commit.files": ["1 file", "1 fichier"],
    "conversation.cached": ["1k cached", "1k en cache"],
    "conversation.lines": ["1 line", "1 ligne"],
    "conversation.closeFrameWhat": ["1 conversation with", "1 conversation et"],
    "push.unreadableAnswer": ["unreadable answer (1 character)", "réponse illisible (1 caractère)"],
    "titleBar.waiting": ["1 task to check", "1 tâche à vérifier"],
    "launcher.gone": ["1 project whose folder is gone", "1 projet dont le dossier a disparu"],
    "launcher.untouched": ["1 project untouched for over", "1 projet sans ouverture depuis"],
    "technique.entries": ["1 entry", "1 entrée"],
    "workspace.permissionsWaiting": ["1 permissions are waiting", "1 autorisations attendent"], // the caller takes permissionWaiting for one
  };
  const show = (key: TextKey, count: number, lang: string) => {
    setLanguage(lang);
    const values = { count, n: count, sessions: count, m: 5, path: "src" };
    return translate(key === "usage.answers" ? answersKey(count, count) : countKey(key, count), values);
  };

  it("has a singular for every counted text", () => {
    expect(Object.keys(singular).sort()).toEqual([...counted].sort());
  });

  it.each(Object.entries(singular) as Array<[TextKey, [string, string]]>)("%s", (key, [enOne, frOne]) => {
    expect(show(key, 1, "en").startsWith(enOne), show(key, 1, "en")).toBe(true);
    expect(show(key, 1, "fr").startsWith(frOne), show(key, 1, "fr")).toBe(true);
    // 0 takes the French singular and the English plural; more than one, the plain text.
    expect(show(key, 0, "fr")).toBe(show(key, 1, "fr").replace(/(?<!\d)1(?!\d)/g, "0"));
    expect(show(key, 0, "en")).toBe(show(key, 2, "en").replace(/(?<!\d)2(?!\d)/g, "0"));
    expect(show(key, 2, "fr")).toBe(translate(key, { count: 2, n: 2, sessions: 2, m: 5, path: "src" }));
  });

  it("picks each form of a text with two counts", () => {
    setLanguage("fr");
    expect(translate(answersKey(3, 1), { count: 3, sessions: 1 })).toBe("3 réponses · 1 session");
    expect(translate(answersKey(1, 2), { count: 1, sessions: 2 })).toBe("1 réponse · 2 sessions");
    setLanguage("en");
    expect(translate(answersKey(0, 0), { count: 0, sessions: 0 })).toBe("0 answers · 0 sessions");
  });
});
