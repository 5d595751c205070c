// The Usage dialog: the plan's limits, what the agent spent on this project by source,
// background task, model and session, and the agent's sessions with a read-only view of each.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ArrowLeft, MessagesSquare } from "lucide-react";
import { IconButton } from "../components/IconButton";
import { Modal } from "../components/Modal";
import { ErrorLine } from "../components/ErrorLine";
import { type Entry } from "../conversation/model/controller";
import { errorText } from "../lib/errors";
import { Stream } from "../conversation/views/Stream";
import { answersKey, countKey, useTexts, type TextKey, type Translate } from "../i18n";
import { conversationsApi, type SessionSummary } from "../conversationList/api";
import { usageApi, type Limit, type PlanReport, type UsageRow, type UsageSummary } from "./api";
import {
  formatCost,
  formatCount,
  formatPercent,
  formatSessionCost,
  formatSessionDate,
  formatShare,
  formatTokens,
  limitName,
  resetText,
  warns,
} from "./format";
import { LimitBar } from "./LimitBar";
import { usePlan } from "./planCache";
import "./usage.css";

/** The entries a session's view shows, from its end. */
const SESSION_TAIL = 200;

const SOURCES: Record<string, [TextKey, TextKey]> = {
  conversation: ["usage.kindConversation", "usage.hintConversation"],
  execution: ["usage.kindWork", "usage.hintWork"],
  terminal: ["usage.kindTerminal", "usage.hintTerminal"],
  tool: ["usage.kindTool", "usage.hintTool"],
};

/**
 * A session's kind as tag and hint keys, as "Who asked" counts it: a session of the program's
 * with no recorded kind is a conversation there, and so it is here.
 */
export function sessionKind(s: Pick<SessionSummary, "kind" | "origin">): [TextKey, TextKey] {
  if (s.kind === "work") return ["usage.kindWork", "usage.hintWork"];
  if (s.kind === "conversation" || s.origin === "sdk") return SOURCES.conversation;
  return SOURCES.terminal;
}

export const sessionName = (s: SessionSummary) => s.title || s.preview || s.id.slice(0, 8);

/** The plan's limits grouped by `group`, groups in the order of their first limit. */
export function groupLimits(limits: Limit[]): Limit[][] {
  const groups = new Map<string, Limit[]>();
  for (const l of limits) {
    const key = String(l.group ?? "");
    const list = groups.get(key);
    if (list) list.push(l);
    else groups.set(key, [l]);
  }
  return [...groups.values()];
}

function PlanPart({ report, t }: { report: PlanReport | null; t: Translate }) {
  if (!report) return <div className="us-hint">{t("plan.reading")}</div>;
  return (
    <div className="us-plan" data-testid="usage-plan">
      <h3 className="us-heading">
        {t("usage.plan")} {report.tier && <span className="us-tier">{report.tier}</span>}
      </h3>
      {report.unavailable && (
        <div className="us-hint" data-testid="plan-unavailable">
          {t(`plan.${report.unavailable}` as TextKey)}.
        </div>
      )}
      <div className={report.unavailable ? "us-stale" : ""}>
        {groupLimits(report.limits).map((group, g) => (
          <div key={g} className="us-limit-group">
            {group.map((l, i) => (
              <div key={i} className={"us-limit" + (warns(l.severity) ? " warn" : "")} data-testid="usage-limit">
                <div className="us-limit-name">
                  <div>{limitName(l, t)}</div>
                  <div className="us-small" data-testid="limit-reset">
                    {resetText(l.resetsAt, t)}
                  </div>
                </div>
                <LimitBar percent={l.percent} />
                <span className="qt-percent">{formatPercent(l.percent)}</span>
              </div>
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}

function CostRow({ row, total, t, wide }: { row: UsageRow; total: number; t: Translate; wide?: boolean }) {
  const source = SOURCES[row.name];
  return (
    <div className={"us-cost-row" + (wide ? " wide" : "")} title={source ? t(source[1]) : undefined} data-testid="cost-row">
      {/* A long name (two dated versions of a model) stays whole in its tooltip. */}
      <span className="us-cost-label" title={source ? undefined : row.name}>
        {source ? t(source[0]) : row.name}
      </span>
      <LimitBar percent={total > 0 ? (row.cost / total) * 100 : 0} />
      <span className="us-num">{formatTokens(row.messages)}</span>
      <span className="us-num us-money">
        {formatCost(row.cost)}
        {row.partial ? "*" : ""}
      </span>
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="us-section">
      <h3 className="us-heading">{title}</h3>
      {children}
    </section>
  );
}

function UsagePart({ usage, error, t }: { usage: UsageSummary | null; error: string | null; t: Translate }) {
  if (error !== null)
    return (
      <ErrorLine className="us-spaced" data-testid="usage-error">
        {error}
      </ErrorLine>
    );
  if (!usage) return <div className="us-hint">{t("usage.reading")}</div>;
  const total = usage.total;
  if (!total || !total.messages) return <div className="us-hint">{t("usage.empty")}</div>;
  const inputTotal = total.input + total.cacheWrite + total.cacheRead;
  const hints = usage.bySource
    .filter((r) => SOURCES[r.name])
    .map((r) => (
      <span key={r.name}>
        <b>{t(SOURCES[r.name][0])}</b> — {t(SOURCES[r.name][1])}.{" "}
      </span>
    ));
  return (
    <div className="us-usage" data-testid="usage-figures">
      <div className="us-figures">
        <div className="us-figure">
          <div className="us-big" data-testid="usage-cost">
            {formatCost(total.cost)}
          </div>
          <div className="us-small">
            {t(answersKey(total.messages, usage.sessions), {
              count: formatCount(total.messages),
              sessions: formatCount(usage.sessions),
            })}
          </div>
        </div>
        <div className="us-figure uncached">
          <div className="us-big">
            <s>{formatCost(total.costUncached)}</s>
          </div>
          <div className="us-small">{t("usage.withoutCache", { saved: formatCost(total.costUncached - total.cost) })}</div>
        </div>
      </div>
      <Section title={t("usage.input")}>
        {(
          [
            ["usage.fresh", total.input, false],
            ["usage.cacheWrite", total.cacheWrite, false],
            ["usage.cacheRead", total.cacheRead, true],
          ] as const
        ).map(([key, value, strong]) => (
          <div key={key} className="us-token-row">
            <span className="us-cost-label">{t(key)}</span>
            <span className="us-num">{formatTokens(value)}</span>
            <span className={"us-num" + (strong ? " us-strong" : "")}>{formatShare(value, inputTotal)}</span>
          </div>
        ))}
        <div className="us-token-row">
          <span className="us-cost-label">{t("usage.output")}</span>
          <span className="us-num">{formatTokens(total.output)}</span>
          <span className="us-num">—</span>
        </div>
        <div className="us-hint">{t("usage.cacheHint")}</div>
      </Section>
      <Section title={t("usage.whoAsked")}>
        {usage.bySource.map((r) => (
          <CostRow key={r.name} row={r} total={total.cost} t={t} />
        ))}
        {hints.length > 0 && <div className="us-hint">{hints}</div>}
      </Section>
      {usage.byTool.length > 0 && (
        <Section title={t("usage.background")}>
          {usage.byTool.map((r) => (
            <CostRow key={r.name} row={r} total={total.cost} t={t} />
          ))}
        </Section>
      )}
      <Section title={t("usage.model")}>
        {usage.byModel.map((r) => (
          <CostRow key={r.name} row={r} total={total.cost} t={t} wide />
        ))}
      </Section>
      {usage.sidechains > 0 && (
        <div className="us-hint">{t(countKey("usage.sidechains", usage.sidechains), { count: formatCount(usage.sidechains) })}</div>
      )}
      {usage.unpriced.length > 0 && <div className="us-hint">{t("usage.unpriced", { models: usage.unpriced.join(", ") })}</div>}
    </div>
  );
}

function SessionView({ projectId, session, onBack, t }: { projectId: string; session: SessionSummary; onBack: () => void; t: Translate }) {
  const [items, setItems] = useState<Entry[] | null>(null);
  useEffect(() => {
    let alive = true;
    conversationsApi.sessionTail(projectId, session.id, SESSION_TAIL).then(
      (list) => alive && setItems(Array.isArray(list) ? list : []),
      () => alive && setItems([]),
    );
    return () => {
      alive = false;
    };
  }, [projectId, session.id]);
  return (
    <div className="us-thread" data-testid="usage-thread">
      <div className="us-thread-head">
        <IconButton className="icon" label={t("usage.back")} data-testid="usage-back" onClick={onBack}>
          <ArrowLeft size={14} />
        </IconButton>
        <span className="us-session-name">{sessionName(session)}</span>
      </div>
      {items === null ? (
        <div className="us-hint">{t("usage.readingThread")}</div>
      ) : items.length === 0 ? (
        <div className="us-hint">{t("usage.threadEmpty")}</div>
      ) : (
        <div className="us-thread-items">
          <Stream entries={items} projectId={projectId} />
        </div>
      )}
    </div>
  );
}

export interface ConsumptionProps {
  projectId: string;
  onClose: () => void;
}

export function Consumption({ projectId, onClose }: ConsumptionProps) {
  const t = useTexts();
  const plan = usePlan();
  const [usage, setUsage] = useState<UsageSummary | null>(null);
  const [usageError, setUsageError] = useState<string | null>(null);
  const [sessions, setSessions] = useState<SessionSummary[] | null>(null);
  const [selected, setSelected] = useState<SessionSummary | null>(null);
  const alive = useRef(true);
  // Where an opening's time goes, for the benchmark: asked, each answer in, both drawn.
  const marked = useRef(false);
  if (!marked.current) performance.mark("usage:open");

  useEffect(() => {
    alive.current = true;
    marked.current = true;
    performance.mark("usage:asked");
    usageApi.usage(projectId).then(
      (u) => {
        performance.mark("usage:figures");
        if (alive.current) setUsage(u);
      },
      (e) => alive.current && setUsageError(errorText(e)),
    );
    conversationsApi.sessions(projectId).then(
      (list) => {
        performance.mark("usage:sessions");
        if (alive.current) setSessions(Array.isArray(list) ? list : []);
      },
      () => alive.current && setSessions([]),
    );
    return () => {
      alive.current = false;
    };
  }, [projectId]);

  const both = usage !== null && sessions !== null;
  useLayoutEffect(() => {
    if (both) performance.mark("usage:drawn");
  }, [both]);

  const costs = useMemo(() => new Map((usage?.bySession ?? []).map((r) => [r.name, r])), [usage]);

  return (
    <Modal title={t("usage.title")} subtitle={t("usage.subtitle")} onClose={onClose} wide fill>
      <div className="us-root" data-testid="consumption">
        <div className="us-left">
          <PlanPart report={plan} t={t} />
          <hr className="us-line" />
          <UsagePart usage={usage} error={usageError} t={t} />
        </div>
        <div className="us-right">
          {selected ? (
            <SessionView projectId={projectId} session={selected} onBack={() => setSelected(null)} t={t} />
          ) : (
            <>
              <h3 className="us-heading">
                <MessagesSquare size={13} />
                {t("usage.threads")}
                {sessions && <span className="us-count">{sessions.length}</span>}
              </h3>
              {sessions === null ? (
                <div className="us-hint">{t("usage.reading")}</div>
              ) : sessions.length === 0 ? (
                <div className="us-hint">{t("usage.noThreads")}</div>
              ) : (
                sessions.map((s) => {
                  const [tag, hint] = sessionKind(s);
                  const cost = costs.get(s.id);
                  return (
                    <button key={s.id} type="button" className="us-session" data-testid="usage-session" onClick={() => setSelected(s)}>
                      <div className="us-session-top">
                        <span className="us-tag" title={t(hint)}>
                          {t(tag)}
                        </span>
                        <span className="us-small">{formatSessionDate(s.started)}</span>
                        {cost && <span className="us-small us-money">{formatSessionCost(cost.cost)}</span>}
                      </div>
                      <div className="us-session-name">{sessionName(s)}</div>
                    </button>
                  );
                })
              )}
            </>
          )}
        </div>
      </div>
    </Modal>
  );
}
