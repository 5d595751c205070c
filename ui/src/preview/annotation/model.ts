// The preview window's remarks without the window: markers, pages, spots, pins, the shot
// rectangle, the level meter's figure, stamps, and the texts of resolution and séance.
import type { Task } from "../../tasks/model";
import { nowStamp } from "../../tasks/model";

// The captures commands' record, as the board reads it too.
import type { Capture } from "../../board/api";
import { countKey, formatNumber, type Translate } from "../../i18n";
import { pagePart } from "../../pageState";
export type { Capture };

export interface Marker {
  url: string;
  selector?: string;
  x?: number;
  y?: number;
  scroll?: { x: number; y: number };
  viewport?: { w: number; h: number };
  /** Made within a frame of another site, which cannot say where it lies: its address. */
  frame?: string;
}

export interface ElementInfo {
  label?: string;
  selector?: string;
  tag?: string;
  rect?: { x: number; y: number; w: number; h: number };
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface PageCapture {
  capture: Capture;
  marker: Marker;
  rank: number;
}

/** The marker of a capture: its `data` as a JSON object holding a `url`; anything else is none. */
export function markerOf(data: string): Marker | null {
  if (!data) return null;
  let v: unknown;
  try {
    v = JSON.parse(data);
  } catch {
    return null;
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.url !== "string") return null;
  return o as unknown as Marker;
}

function parsed(address: string): URL | null {
  try {
    return new URL(address);
  } catch {
    return null;
  }
}

/** Origin, path and query equal; the fragment does not count. Unparsable addresses compare as text. */
export function samePage(a: string, b: string): boolean {
  const ua = parsed(a);
  const ub = parsed(b);
  if (!ua || !ub) return a === b;
  return ua.origin === ub.origin && ua.pathname === ub.pathname && ua.search === ub.search;
}

/** Only a web address is ever navigated to: the marker is whatever the page posted. */
export const canGoTo = (marker: Marker | null): marker is Marker =>
  !!marker && (marker.url.startsWith("http://") || marker.url.startsWith("https://"));

/** The captures of the page at `address`, in list order, ranked from 1. */
export function pageCaptures(captures: Capture[], address: string): PageCapture[] {
  const out: PageCapture[] = [];
  for (const capture of captures) {
    const marker = markerOf(capture.data);
    if (marker && samePage(marker.url, address)) out.push({ capture, marker, rank: out.length + 1 });
  }
  return out;
}

/**
 * Remarks made within a frame of another site that are not this page's: the frame could say
 * neither where it lies nor the page's full address, so they have no pin, no number and no
 * picture, and "Resolve" leaves them out. Those already resolved are not counted.
 */
export function framedElsewhere(captures: Capture[], address: string, tasks: Task[]): Capture[] {
  return captures.filter((c) => {
    const m = markerOf(c.data);
    return !!m?.frame && !samePage(m.url, address) && captureState(c.stamp, tasks) === null;
  });
}

/** The state of the task made from a capture, or null. */
export function captureState(stamp: string, tasks: Task[]): string | null {
  return tasks.find((t) => t.capture === stamp)?.state ?? null;
}

/** The short description of where the pointer was. */
export function spotText(
  element: ElementInfo | null | undefined,
  x: number | undefined,
  y: number | undefined,
  viewport: { w: number; h: number } | undefined,
): string {
  const parts: string[] = [];
  if (element?.label) parts.push(`« ${element.label} »`);
  if (element?.selector) parts.push(element.selector);
  else if (typeof x === "number" && typeof y === "number") parts.push(`point ${x}×${y}`);
  if (viewport && typeof viewport.w === "number" && typeof viewport.h === "number") parts.push(`vue ${viewport.w}×${viewport.h}`);
  return parts.join(" · ");
}

/** The context line the back end writes for a capture. */
export function contextText(service: string, url: string, spot: string): string {
  if (!url && !spot) return "";
  return (service ? `${service} · ` : "") + url + (spot.trim() ? ` · ${spot.trim()}` : "");
}

/** The pins of the page, as the JSON text the annotation layer draws. */
export function pinsJson(page: PageCapture[], tasks: Task[], working: string | null): string {
  return JSON.stringify(
    page.map(({ capture, marker }) => ({
      selector: marker.selector,
      x: marker.x,
      y: marker.y,
      scroll: marker.scroll,
      text: capture.text,
      state: working !== null && working === capture.stamp ? "en_cours" : (captureState(capture.stamp, tasks) ?? ""),
    })),
  );
}

const finite = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n);

/**
 * The element's rectangle cut to the page area last reported (0 to its width and height). The
 * page posts the rectangle: unclipped, it could shoot whatever lies around the window.
 */
export function clipRect(rect: ElementInfo["rect"] | undefined, area: { width: number; height: number } | null): Rect | null {
  if (!rect || !area) return null;
  if (![rect.x, rect.y, rect.w, rect.h, area.width, area.height].every(finite)) return null;
  const left = Math.max(0, rect.x);
  const top = Math.max(0, rect.y);
  const right = Math.min(area.width, rect.x + rect.w);
  const bottom = Math.min(area.height, rect.y + rect.h);
  if (right <= left || bottom <= top) return null;
  return { x: left, y: top, width: right - left, height: bottom - top };
}

/** The indicator's size from time-domain bytes centred on 128. */
export function levelOf(samples: ArrayLike<number>): number {
  if (!samples.length) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) {
    const d = samples[i] - 128;
    sum += d * d;
  }
  const r = Math.sqrt(sum / samples.length) / 128;
  return Math.min(1, Math.sqrt(r) * 1.9);
}

function stampDate(stamp: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$/.exec(stamp);
  if (!m) return null;
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
}

/** `now` unless it is not later than `last`: then one second after `last`. */
export function stampAfter(last: string | null, now: string): string {
  if (last === null || now > last) return now;
  const d = stampDate(last);
  if (!d) return now;
  return nowStamp(new Date(d.getTime() + 1000));
}

const stamps = pagePart(() => ({ last: null as string | null }));

/** A stamp never used before in this page: remarks transcribed together end in one second. */
export function uniqueStamp(date: Date = new Date()): string {
  const own = stamps();
  own.last = stampAfter(own.last, nowStamp(date));
  return own.last;
}

// ---- Resolution and séance

export const SEANCE_MARK = "Retouches au fil de l'eau sur";

export function adjustmentPrompt(task: Pick<Task, "request" | "title">, capture: Capture | null | undefined, address: string): string {
  let head = "Ajustement demandé sur " + address + ".";
  if (capture && capture.context) head += "\nOù : " + capture.context;
  return [
    head,
    "",
    "Remarque, dictée à voix haute puis transcrite : " + (task.request || task.title),
    "",
    "La transcription est imparfaite : le jargon technique est en anglais, la phrase ne l'est pas forcément, et les deux se mélangent mal. Si un mot semble incongru, cherche le terme technique qu'il déforme phonétiquement. En cas de doute réel sur l'intention, ne devine pas : arrête-toi et demande.",
    "",
    "Fais le changement, rien de plus. Ne commite pas : l'application s'en charge.",
    "",
    `Tu as le droit de t'arrêter. Si ce n'est pas un ajustement — refonte, migration, architecture — ou si c'est plus compliqué que ça n'en avait l'air une fois le code sous les yeux, **ne fais rien** et réponds "À DISCUTER :" suivi de ce qui coince. Ce n'est pas un échec : ça ouvre une conversation, ce qui est parfois la bonne réponse.`,
    "",
    `Ton message final n'est lu par personne : il est réduit à une ligne dans une carte. N'explique rien, ne récapitule rien, ne propose pas de suite. Réponds UNIQUEMENT par une ligne "FAIT :" suivie de ce que tu as changé, en une phrase.`,
  ].join("\n");
}

export const NO_ANSWER = "sans rendu";
const RESULT_CHARS = 1200;

/** What a remark's task keeps of the answer: its last 1,200 characters, or "sans rendu". */
export function resultText(answer: string): string {
  const chars = [...answer.trim()];
  if (!chars.length) return NO_ANSWER;
  return chars.slice(Math.max(0, chars.length - RESULT_CHARS)).join("");
}

const DISCUSS = /À DISCUTER\s*:/iu;

/** The agent's words after "À DISCUTER :" (any case), or null when it did not refuse. */
export function discussion(answer: string): string | null {
  const m = DISCUSS.exec(answer);
  if (!m) return null;
  return answer.slice(m.index + m[0].length).trim();
}

const two = (n: number) => String(n).padStart(2, "0");

export function seanceTitle(address: string, date: Date = new Date()): string {
  const path = parsed(address)?.pathname ?? "cette page";
  return `Séance sur ${path} — ${two(date.getDate())}/${two(date.getMonth() + 1)} ${two(date.getHours())}:${two(date.getMinutes())}`;
}

export const seanceRequest = (address: string) => `${SEANCE_MARK} ${address}`;

/** The open séance task of the page, newest `updated` first; ids in `skip` are not taken. */
export function seanceTaskOf(tasks: Task[], address: string, skip: ReadonlySet<string> = new Set()): Task | null {
  const found = tasks
    .filter((t) => {
      if (t.parent || t.state === "terminee" || skip.has(t.id) || !t.request.includes(SEANCE_MARK)) return false;
      const at = t.request.indexOf("http");
      return at >= 0 && samePage(t.request.slice(at), address);
    })
    .sort((a, b) => (a.updated < b.updated ? 1 : a.updated > b.updated ? -1 : 0));
  return found[0] ?? null;
}

/** The séance's waiting remarks, in creation order. */
export function waitingRemarks(tasks: Task[], seance: string | null): Task[] {
  if (!seance) return [];
  return tasks.filter((t) => t.parent === seance && t.state === "en_attente").sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export const MAX_WAITING = 5;

export const queueNotice = (n: number, t: Translate) => t(countKey("preview.queueFull", n), { count: formatNumber(n) });

export const resolveLabel = (n: number, t: Translate) => t(countKey("preview.resolve", n), { count: formatNumber(n) });

export const counterText = (pending: number, t: Translate) =>
  pending > 1 ? t("preview.transcribing", { count: formatNumber(pending) }) : t("preview.transcribingOne");
