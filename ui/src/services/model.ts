// The Services panel's pure rules: row states, ports, ids of new services, the edited record.
import { countKey, translate } from "../i18n";
import type { Kind, Service, ServiceStatus } from "./api";

export type RowState = "on" | "wait" | "err" | "off";

export function rowState(service: Pick<Service, "kind">, status: ServiceStatus | undefined): RowState {
  const task = service.kind !== "service";
  if (status?.running) return task || status.ready === false ? "wait" : "on";
  const exit = status?.lastExit;
  if (typeof exit === "number" && exit !== 0) return "err";
  if (task && exit === 0) return "on";
  return "off";
}

/** The port a row shows: the one seen at startup, else the declared one; tasks show none. */
export function rowPort(service: Service, status: ServiceStatus | undefined): number | null {
  if (service.kind !== "service") return null;
  return status?.detectedPort ?? service.port ?? null;
}

/** The port the double-click opens: the declared one first. */
export const openPort = (service: Service, status: ServiceStatus | undefined | null) => service.port ?? status?.detectedPort ?? null;

export function slugify(name: string): string {
  const slug = name
    .toLowerCase()
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 40);
  return slug || "service";
}

export function newId(name: string, taken: string[]): string {
  const base = slugify(name);
  if (!taken.includes(base)) return base;
  for (let n = 2; ; n++) if (!taken.includes(`${base}-${n}`)) return `${base}-${n}`;
}

export const splitLocks = (text: string) => text.split(",");

/** The record handed back by the editor: trimmed, a port only for kind "service". */
export function savedRecord(edited: Service, taken: string[]): Service {
  const name = edited.name.trim();
  return {
    ...edited,
    id: edited.id || newId(name, taken),
    name,
    command: edited.command.trim(),
    dir: edited.dir.trim(),
    port: edited.kind === "service" && edited.port !== null && edited.port > 0 ? edited.port : null,
    locks: edited.locks.map((l) => l.trim()).filter((l) => l),
  };
}

export const validPort = (port: number | null) => port === null || (port >= 1 && port <= 65535);

export const KINDS: Kind[] = ["service", "build", "check"];

/** The stored tab when a service has that kind or none is declared; else the Dev tab. */
export function tabInEffect(stored: string | null, services: Service[]): Kind {
  const tab = KINDS.includes(stored as Kind) ? (stored as Kind) : "service";
  if (!services.length || services.some((s) => s.kind === tab)) return tab;
  return "service";
}

/** The folder as shown: trailing slashes removed and one "/" appended. */
export const folderLabel = (dir: string) => dir.replace(/[\\/]+$/, "") + "/";

export function blankService(): Service {
  return { id: "", name: "", dir: "", command: "", port: null, description: "", kind: "service", locks: [] };
}

/** A saved service replaces the entry with its id, else it is appended. */
export function withSaved(list: Service[], saved: Service): Service[] {
  return list.some((s) => s.id === saved.id) ? list.map((s) => (s.id === saved.id ? saved : s)) : [...list, saved];
}

const ENDED_OK = "\u2014 terminé (code 0)";
const ENDED_CODE = /^\u2014 terminé, code (-?\d+)$/;
const STOPPED = "\u2014 arrêté depuis l'atelier";
const LEFTOVERS = /^\u2014 (\d+) processus laissés? en marche, arrêtés?$/;

/**
 * The supervisor's own notes at the end of an output, in the interface's language; every other
 * line as it came. The agent reads them as the supervisor wrote them.
 */
export function supervisorNote(line: string): string {
  if (line.charCodeAt(0) !== 0x2014) return line;
  if (line === ENDED_OK) return "\u2014 " + translate("bottom.endedOk");
  if (line === STOPPED) return "\u2014 " + translate("bottom.stopped");
  const left = LEFTOVERS.exec(line);
  if (left) {
    const count = Number(left[1]);
    return "\u2014 " + translate(countKey("bottom.leftovers", count), { count });
  }
  const m = ENDED_CODE.exec(line);
  return m ? "\u2014 " + translate("bottom.endedCode", { code: m[1] }) : line;
}
