// Every text of the catalogue reads in its own language: no French word in an English text, no
// English one in a French text, but for the names and units both share.
import { describe, expect, it } from "vitest";
import { en } from "./en";
import { fr } from "./fr";
import { otherLanguageWords } from "./otherLanguage";

type Tree = Record<string, Record<string, string>>;
const texts = (tree: Tree) =>
  Object.entries(tree).flatMap(([ns, all]) => Object.entries(all).map(([k, text]) => [`${ns}.${k}`, text] as const));

describe("catalogue languages", () => {
  it.each([
    ["en", en as Tree],
    ["fr", fr as unknown as Tree],
  ])("%s holds no word of the other language", (lang, tree) => {
    const mixed = texts(tree)
      .map(([key, text]) => [key, otherLanguageWords(text, lang)] as const)
      .filter(([, words]) => words.length > 0)
      .map(([key, words]) => `${key}: ${words.join(", ")}`);
    expect(mixed).toEqual([]);
  });

  it.each([
    ["en", "Commiter 6 fichiers", ["Commiter", "fichiers"]],
    ["en", "resets dans 1 h 30 min", ["dans"]],
    ["en", "138 Ko", ["Ko"]],
    ["en", "Claude Code is not installed — écris pour la rouvrir.", ["écris", "pour", "la", "rouvrir"]],
    ["fr", "2 projects untouched for over 30 days", ["projects", "untouched", "for", "over", "days"]],
    ["fr", "Yes / No", ["Yes", "No"]],
    ["fr", "Weekly opus max", ["Weekly"]],
    ["fr", "Ouvrir `npm run dev` dans ~/.claude/settings.json", []],
    ["en", "Open “Réglages” in Français", []],
    ["fr", "3 commits à pousser · 2 tokens en cache", []],
    ["en", "Choisir un nom, puis Valider", ["Choisir", "un", "nom", "puis", "Valider"]],
    ["fr", "Loading… Retry or Dismiss", ["Loading", "Retry", "or", "Dismiss"]],
    ["fr", "Le but : on garde 2 Go, 1 To", []],
  ])("%s %j gives %j", (lang, text, words) => {
    expect(otherLanguageWords(text, lang)).toEqual(words);
  });
});
