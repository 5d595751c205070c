// The plan report shared by the Quota panel and the Usage dialog: reused for a minute, one
// read at a time, read again 3 s after agent turns end (several ends in that window, one read).
import { useEffect, useSyncExternalStore } from "react";
import { usageApi, type PlanReport } from "./api";

export const FRESH_MS = 60_000;
export const REREAD_MS = 3_000;

interface Held {
  report: PlanReport | null;
  at: number;
}

let held: Held = { report: null, at: 0 };
let inFlight: Promise<PlanReport> | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;
let watching: (() => void) | null = null;
const subscribers = new Set<() => void>();

function tell(): void {
  for (const fn of [...subscribers]) fn();
}

// A report without limits (the back end's reason, or a failed read) keeps the limits already
// held: they stay on screen, dimmed, with the new reason, until a read brings limits again.
function keepHeld(r: PlanReport): PlanReport {
  const last = held.report;
  if (r.limits.length === 0 && r.unavailable !== null && last && last.limits.length > 0)
    return { ...last, tier: r.tier || last.tier, unavailable: r.unavailable };
  return r;
}

function unreadable(): PlanReport {
  return { tier: "", limits: [], unavailable: "unreadable" };
}

function clean(r: PlanReport): PlanReport {
  return {
    tier: typeof r?.tier === "string" ? r.tier : "",
    limits: Array.isArray(r?.limits) ? r.limits : [],
    unavailable: typeof r?.unavailable === "string" ? r.unavailable : null,
  };
}

export const planCache = {
  get: (): PlanReport | null => held.report,

  read(force = false): Promise<PlanReport> {
    if (!force && held.report && Date.now() - held.at < FRESH_MS) return Promise.resolve(held.report);
    if (inFlight) return inFlight;
    const job = usageApi
      .plan()
      .then(clean, unreadable)
      .then((read) => {
        const report = keepHeld(read);
        held = { report, at: Date.now() };
        inFlight = null;
        tell();
        return report;
      });
    inFlight = job;
    tell();
    return job;
  },

  reading: () => inFlight !== null,

  scheduleReread(): void {
    if (timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      planCache.read(true);
    }, REREAD_MS);
  },

  subscribe(fn: () => void): () => void {
    subscribers.add(fn);
    // Turn ends reach every window; the first subscriber starts following them.
    if (!watching) watching = usageApi.onTurnEnd(() => planCache.scheduleReread());
    return () => {
      subscribers.delete(fn);
    };
  },
};

export function resetPlanCacheForTests(): void {
  held = { report: null, at: 0 };
  inFlight = null;
  if (timer !== null) clearTimeout(timer);
  timer = null;
  watching?.();
  watching = null;
  subscribers.clear();
}

const snapshot = () => held.report;

/** The held report; read once (unless fresh) when the component mounts. */
export function usePlan(): PlanReport | null {
  const report = useSyncExternalStore(planCache.subscribe, snapshot, snapshot);
  useEffect(() => {
    planCache.read(false);
  }, []);
  return report;
}

export function usePlanReading(): boolean {
  return useSyncExternalStore(planCache.subscribe, planCache.reading, planCache.reading);
}
