// The page's task layer: the task record, stamps and ids the page supplies, the French
// prompts that wrap a request, and the readers that take the agent's block out of its answer.
import type { TextKey } from "../i18n";
import { pagePart } from "../pageState";

export type TaskState = "en_attente" | "cadrage" | "en_cours" | "a_valider" | "terminee" | "echouee" | "bloquee";

export interface Check {
  text: string;
  done: boolean;
}

export interface Task {
  id: string;
  title: string;
  state: TaskState;
  created: string;
  updated: string;
  request: string;
  result: string;
  notes: string;
  checks: Check[];
  commit: string;
  parent: string;
  born: string;
  capture: string;
  shot: string;
  goal: string;
  decisions: string;
  frontier: string[];
  grasp: string;
  touch: string[];
  proof: string;
  unsure: string;
  domain: string[];
  nature: string;
}

export interface Framing {
  grasp: string;
  touch: string[];
  proof: string;
  unsure: string;
}

export interface Report {
  resume: string;
  notes: string;
  checks: string[];
}

export type Dot = "off" | "wait" | "on" | "err";
export type StateIcon = "clock" | "circle-dot" | "triangle-alert" | "circle-check" | "message-circle-question";

export const STATES: Record<TaskState, { label: TextKey; dot: Dot; icon: StateIcon }> = {
  en_attente: { label: "tasks.waiting", dot: "off", icon: "clock" },
  cadrage: { label: "tasks.toFrame", dot: "wait", icon: "clock" },
  en_cours: { label: "tasks.running", dot: "wait", icon: "circle-dot" },
  a_valider: { label: "tasks.toCheck", dot: "wait", icon: "triangle-alert" },
  terminee: { label: "tasks.done", dot: "on", icon: "circle-check" },
  echouee: { label: "tasks.failed", dot: "err", icon: "triangle-alert" },
  bloquee: { label: "tasks.toDiscuss", dot: "err", icon: "message-circle-question" },
};

export const stateInfo = (state: string) => STATES[state as TaskState] ?? STATES.en_attente;

const pad = (n: number) => String(n).padStart(2, "0");

export function nowStamp(date: Date = new Date()): string {
  return (
    `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
  );
}

export const stampDigits = (stamp: string) => stamp.replace(/[^0-9]/g, "");

const made = pagePart(() => ({ last: 0 }));

/** 14 digits of local time, always above the last id this page made. */
export function newTaskId(date: Date = new Date()): string {
  const ids = made();
  let id = Number(stampDigits(nowStamp(date)));
  if (id <= ids.last) id = ids.last + 1;
  ids.last = id;
  return String(id);
}

export function reportPrompt(request: string, style: string): string {
  const lines = [
    request,
    "",
    "---",
    "Quand tu as terminé, termine ta réponse par un bloc ```json contenant exactement :",
    "",
    '{"resume": "…", "notes": "…", "checks": ["…", "…"]}',
    "",
    "- `resume` : **ce qui a été fait**. Factuel, quelques lignes, en citant les fichiers touchés. Pas le récit de ta démarche.",
    "- `notes` : **ce que tu as vu sans le faire** — un problème à côté, une piste, une dette aperçue en passant. Chaîne vide s'il n'y a rien : la plupart des tâches ne signalent rien, et une remarque inventée coûte plus qu'elle ne rapporte.",
    "- `checks` : **ce qu'il reste à vérifier** par l'humain. Une action par ligne, avec le résultat attendu. Liste vide si rien ne se vérifie à la main.",
  ];
  const s = style.trim();
  if (s) lines.push("", "Registre attendu dans ce projet, applique-le aux trois champs : " + s);
  return lines.join("\n");
}

export function framingPrompt(text: string): string {
  return [
    text,
    "",
    "---",
    "**N'écris rien. Ce tour est en lecture seule.**",
    "",
    "Tu ne modifies aucun fichier, tu ne crées rien, tu ne lances aucune commande qui",
    "change quoi que ce soit. Tu lis ce qu'il faut pour comprendre, et tu t'arrêtes.",
    "Quelqu'un — peut-être toi au tour suivant — exécutera après validation.",
    "",
    "Termine ta réponse par un bloc ```json contenant exactement :",
    "",
    '{"grasp": "…", "touch": ["…"], "proof": "…", "unsure": "…"}',
    "",
    "- `grasp` : **ce que tu as compris**, reformulé avec tes mots. Deux ou trois phrases. Pas « j'ai bien compris qu'il faut faire X » — dis ce que tu vas faire et pourquoi c'est ce qui est demandé. C'est le seul endroit où un malentendu se voit avant de coûter.",
    "- `touch` : **les fichiers que tu comptes toucher**, en chemins relatifs. Une prédiction, pas une promesse : personne ne t'arrêtera si tu en touches un autre. Liste vide si tu ne peux vraiment pas savoir, mais cherche avant de renoncer.",
    "- `proof` : **comment tu montreras que c'est juste**. Une commande qui doit passer au vert, ou ce qu'il faut regarder à l'écran et ce qu'on doit y voir. Pas « je testerai » : dis quoi.",
    "- `unsure` : **ce dont tu n'es pas sûr**, s'il y a quelque chose. Une question précise, pas une réserve de principe. Chaîne vide est le cas normal — mais une tâche remplie de doutes doit le dire ici plutôt que de partir au hasard : elle reviendra en question au lieu de partir en travaux.",
  ].join("\n");
}

export const correctionText = (request: string, sentence: string) => `${request}\n\nCorrection : ${sentence}`;

/** Fenced blocks, left to right, not overlapping: content after the opener up to the next fence. */
function fences(answer: string, opener: RegExp): string[] {
  const out: string[] = [];
  const re = new RegExp(opener.source + "([\\s\\S]*?)```", "g");
  for (let m = re.exec(answer); m; m = re.exec(answer)) out.push(m[1]);
  return out;
}

function findBlock<T>(answer: string, parse: (candidate: string) => T | null): T | null {
  const tagged = fences(answer, /```json\s*/);
  for (let i = tagged.length - 1; i >= 0; i--) {
    const v = parse(tagged[i]);
    if (v !== null) return v;
  }
  const any = fences(answer, /```[a-z]*\s*/);
  for (let i = any.length - 1; i >= 0; i--) {
    if (!any[i].trim().startsWith("{")) continue;
    const v = parse(any[i]);
    if (v !== null) return v;
  }
  const open = answer.lastIndexOf("{");
  const close = answer.lastIndexOf("}");
  if (open >= 0 && close > open) return parse(answer.slice(open, close + 1));
  return null;
}

function jsonOf(candidate: string): unknown {
  try {
    return JSON.parse(candidate);
  } catch {
    return undefined;
  }
}

function asText(v: unknown): string {
  if (v === undefined || v === null) return "";
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return JSON.stringify(v);
  return JSON.stringify(v) ?? "";
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.map(asText) : []);

export function readReport(answer: string): Report | null {
  return findBlock(answer, (c) => {
    const v = jsonOf(c);
    if (v === undefined || v === null || typeof v !== "object") return null;
    const o = v as Record<string, unknown>;
    return { resume: asText(o.resume), notes: asText(o.notes), checks: texts(o.checks) };
  });
}

export function readFraming(answer: string): Framing | null {
  return findBlock(answer, (c) => {
    const v = jsonOf(c);
    if (v === undefined || v === null || typeof v !== "object" || Array.isArray(v)) return null;
    const o = v as Record<string, unknown>;
    if (typeof o.grasp !== "string" || !o.grasp.trim()) return null;
    return {
      grasp: o.grasp,
      touch: texts(o.touch),
      proof: typeof o.proof === "string" ? o.proof : "",
      unsure: typeof o.unsure === "string" ? o.unsure : "",
    };
  });
}

export const NOTHING_USABLE = "L'agent n'a rien rendu d'exploitable.";

/** What a finished run writes into its task. */
export function resultOf(answer: string): { result: string; checks: string[]; notes: string } {
  const report = readReport(answer);
  if (report) return { result: report.resume, checks: report.checks, notes: report.notes };
  const chars = [...answer.trim()];
  const tail = chars.slice(Math.max(0, chars.length - 1500)).join("");
  return { result: tail || NOTHING_USABLE, checks: [], notes: "" };
}

export function shortTitle(text: string, limit = 70): string {
  let s = text.replace(/\s+/g, " ").trim();
  const m = /[.!?](?=\s|$)/.exec(s);
  if (m && m.index > 0) s = s.slice(0, m.index);
  const chars = [...s];
  if (chars.length <= limit) return s;
  let cut = chars.slice(0, limit).join("");
  const space = cut.lastIndexOf(" ");
  if (space > limit / 2) cut = cut.slice(0, space);
  return cut + "…";
}
