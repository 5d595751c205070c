// The Deploys panel's pure rules: the prompt handed to the agent for a failed build, ages,
// and the picker's listing and saving of followed targets.
import { translate } from "../i18n";
import type { Deployment, Key, Target, VercelProject } from "./api";

const short = (text: string) => text.slice(0, 7);

/** The French request that hands a failed build's log to the agent. */
export function failedDeployPrompt(targetName: string, d: Pick<Deployment, "branch" | "commit">, log: string): string {
  let head = `Le déploiement « ${targetName} »`;
  const branch = d.branch ?? "";
  const commit = d.commit ?? "";
  if (branch) head += ` (branche ${branch}`;
  if (commit) head += `${branch ? ", " : " ("}commit ${short(commit)}`;
  if (branch || commit) head += ")";
  return (
    `${head} a échoué. Voici le journal du build :\n\n${log}\n\n` +
    "Trouve la cause de l'échec. Si elle est dans le dépôt, corrige-la ; si elle est ailleurs " +
    "(variable d'environnement, configuration chez le fournisseur), dis-le clairement plutôt que de modifier du code."
  );
}

/** What the conversation shows as the user's message for that request, in the page's language. */
export function failedDeployEcho(targetName: string, d: Pick<Deployment, "branch" | "id">): string {
  return translate("deploys.diagnoseEcho", { name: targetName || d.branch || short(d.id) });
}

// The back end's texts for a keyring that kept every key from being read.
const KEYRING_FAILURES = [/^the system keyring is locked/, /^coffre indisponible : /s, /^the session bus connection is closed$/];

/**
 * The keyring's own failure when it alone kept a target from being read (each of its keys
 * failed on it: "clé « a » : <failure> ; clé « b » : <failure>"), else null.
 */
export function keyringFailure(failure: string): string | null {
  const reasons = failure.split(/ ; (?=clé « )/).map((part) => /^clé « .+? » : (.*)$/s.exec(part)?.[1] ?? part);
  return reasons.every((r) => KEYRING_FAILURES.some((p) => p.test(r))) ? reasons[0] : null;
}

export interface ReportLines {
  /** The back end's lines to show, a keyring failure once however many targets and keys it hit. */
  lines: Array<{ text: string; keyring: boolean }>;
  /** The targets that could not be read. */
  failed: Set<string>;
}

/** The fetch report's errors ("<target name> : <failure>") sorted out for the panel. */
export function reportLines(errors: readonly string[], targets: readonly Target[]): ReportLines {
  const lines: ReportLines["lines"] = [];
  const failed = new Set<string>();
  let keyringSaid = false;
  for (const line of errors) {
    const target = targets.find((t) => line.startsWith(`${t.name} : `));
    if (target) failed.add(target.id);
    const keyring = keyringFailure(target ? line.slice(target.name.length + 3) : line);
    if (keyring === null) lines.push({ text: line, keyring: false });
    else if (!keyringSaid) {
      keyringSaid = true;
      lines.unshift({ text: keyring, keyring: true });
    }
  }
  return { lines, failed };
}

export type Age = { key: string; n?: number } | null;

/** The age of a time in milliseconds, as a key of `time.*` and its count. */
export function ageOf(created: number | null | undefined, now: number): Age {
  if (created === null || created === undefined || !Number.isFinite(created) || created <= 0) return null;
  const m = Math.round((now - created) / 60000);
  if (m < 2) return { key: "time.justNow" };
  if (m < 60) return { key: "time.minutes", n: m };
  const h = Math.round(m / 60);
  if (h < 24) return { key: "time.hours", n: h };
  const d = Math.round(h / 24);
  return d === 1 ? { key: "time.yesterday" } : { key: "time.days", n: d };
}

export const isPending = (d: Deployment) => d.state === "queued" || d.state === "building";

export function dotOf(state: string): "on" | "wait" | "err" | "off" {
  if (state === "ready") return "on";
  if (state === "queued" || state === "building") return "wait";
  if (state === "error") return "err";
  return "off";
}

/** A provider project's identity across keys. */
export const projectKey = (p: { project: string; team: string }) => `${p.team}\u0000${p.project}`;

export interface KeyGroup {
  key: Key;
  projects: VercelProject[];
}

/** Each key's projects, a project seen by several keys listed once under the first. */
export function groupProjects(keys: Key[], answers: Array<VercelProject[] | null>): KeyGroup[] {
  const seen = new Set<string>();
  return keys.map((key, i) => {
    const projects: VercelProject[] = [];
    for (const p of answers[i] ?? []) {
      const id = projectKey(p);
      if (seen.has(id)) continue;
      seen.add(id);
      projects.push(p);
    }
    return { key, projects };
  });
}

export function matchesFilter(p: VercelProject, filter: string): boolean {
  const f = filter.trim().toLowerCase();
  if (!f) return true;
  return `${p.teamName} ${p.name}`.toLowerCase().includes(f);
}

export interface Chosen {
  project: VercelProject;
  branches: string[];
}

/**
 * The targets after the picker: current targets whose project was not listed or is chosen
 * (those take the ticked branches), then one new target per chosen project nobody follows.
 */
export function savedTargets(current: Target[], chosen: Chosen[], seen: Set<string>, now: number): Target[] {
  const byProject = new Map(chosen.map((c) => [projectKey(c.project), c]));
  const kept: Target[] = [];
  const followed = new Set<string>();
  for (const t of current) {
    const id = projectKey(t);
    const pick = byProject.get(id);
    if (pick) {
      kept.push({ ...t, branches: [...pick.branches] });
      followed.add(id);
    } else if (!seen.has(id)) {
      kept.push(t);
      followed.add(id);
    }
  }
  const base = now.toString(36);
  const fresh = chosen
    .filter((c) => !followed.has(projectKey(c.project)))
    .map((c, i) => ({
      id: `${base}-${i}`,
      provider: "vercel",
      name: c.project.name,
      project: c.project.project,
      team: c.project.team,
      branches: [...c.branches],
    }));
  return [...kept, ...fresh];
}
