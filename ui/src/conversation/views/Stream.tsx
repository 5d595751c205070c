// A conversation's entries as the user reads them: messages with their references, answers as
// Markdown, folded thoughts, tool calls gathered into groups, diffs, service lines, compaction,
// forks, runs, errors with a resend offer, and a working indicator while a turn runs. A pure
// view: it reads entries and calls back, never changing the conversation itself.
import { createContext, memo, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Brain, ChevronRight, Copy, FileDiff, GitBranch, Hammer, Layers, RotateCw, Square, SquareTerminal } from "lucide-react";
import { Avatar } from "../../components/Avatar";
import { CopyButton } from "../../components/CopyButton";
import { Markdown } from "../../components/Markdown";
import { AgentMarkdown } from "./AgentMarkdown";
import { useMenu } from "../../components/Menu";
import { ErrorLine } from "../../components/ErrorLine";
import { useLanguage, useTexts, type TextKey, type Translate } from "../../i18n";
import { usePrefs } from "../../stores/prefsStore";
import { fromProject, toolTitle, useProjectRoot } from "../../lib/projectRoot";
import { whenIdle } from "../../lib/idle";
import { cachedDiff, computeDiff, type DiffRow } from "../model/diff";
import { COMPACT_UNRECOGNISED, FORK_INTERRUPTED } from "../model/events";
import type { Diff, Entry } from "../model/entries";
import { elapsedSeconds, elapsedText, wordIndex, WORDS } from "../model/formats";
import { referenceOpener, Ref } from "./Pills";
import { baseName, messageRuns } from "../model/refs";
import { ServiceWidget } from "./ServiceWidget";
import { streamScrollerOf } from "./streamScroller";
import "./Stream.css";
import { quietly } from "../../quietly";
import { measure } from "../../lib/marks";
import { withoutMarkers } from "../model/blocks";

export { userRequests } from "../model/entries";
export { markdownBlocks } from "../model/blocks";
export { lineDiff } from "../model/diff";

export type Group = { kind: "tools"; entries: Entry[]; key: string } | { kind: "entry"; entry: Entry; key: string };

export interface Section {
  ask: string;
  groups: Group[];
}

/** Why a turn was cut, as the back end records it, and the page's words for it. */
const CUT_WHY: Record<string, TextKey> = { program: "stream.cutProgram", agent: "stream.cutAgent", timeout: "stream.cutTimeout" };
// The page's own reasons are stored in one language, as older transcripts hold them; they read in
// the page's. Any other reason is the agent's or the back end's text, shown as it came.
const STORED_REASONS: Record<string, TextKey> = {
  [COMPACT_UNRECOGNISED]: "stream.compactUnrecognised",
  [FORK_INTERRUPTED]: "stream.forkInterrupted",
};
const reasonText = (reason: string, t: Translate) => (Object.hasOwn(STORED_REASONS, reason) ? t(STORED_REASONS[reason]) : reason);
const hasDiffs = (e: Entry) => e.kind === "tool" && Array.isArray(e.diffs) && e.diffs.length > 0;

/** Display groups (runs of plain tool calls become one group) cut into turn sections. */
export function sections(entries: Entry[]): Section[] {
  const out: Section[] = [];
  let cur: Section | null = null;
  entries.forEach((e, i) => {
    if ((e.kind === "user" && !e.steering) || !cur) {
      cur = { ask: e.kind === "user" && !e.steering ? String(e.text ?? "") : "", groups: [] };
      out.push(cur);
    }
    const last = cur.groups[cur.groups.length - 1];
    if (e.kind === "tool" && !hasDiffs(e)) {
      if (last?.kind === "tools") last.entries.push(e);
      else cur.groups.push({ kind: "tools", entries: [e], key: `t${i}` });
    } else cur.groups.push({ kind: "entry", entry: e, key: `e${i}` });
  });
  return out;
}

// ---- Small pieces

function Fold({
  summary,
  children,
  className,
  open: initial = false,
}: {
  summary: ReactNode;
  children: ReactNode;
  className?: string;
  open?: boolean;
}) {
  const [open, setOpen] = useState(initial);
  return (
    <div className={"cs-fold" + (open ? " open" : "") + (className ? " " + className : "")}>
      <button type="button" className="cs-fold-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <ChevronRight size={12} className="cs-chevron" />
        {summary}
      </button>
      {open && <div className="cs-fold-body">{children}</div>}
    </div>
  );
}

/** The project's folder, from which the agent's paths are shown. */
const RootContext = createContext("");
const useFromProject = () => {
  const root = useContext(RootContext);
  return (text: string) => fromProject(text, root);
};
const useToolTitle = () => {
  const shown = useFromProject();
  return (text: string) => toolTitle(shown(text));
};

export type ToolOutcome = "running" | "done" | "failed" | "refused";
const OUTCOME_WORDS: Record<ToolOutcome, TextKey> = {
  running: "stream.toolRunning",
  done: "stream.toolDone",
  failed: "stream.toolFailed",
  refused: "stream.toolRefused",
};

/** What became of a tool call: the agent's status, and a refusal the person gave it. */
export function toolOutcome(tool: Entry): ToolOutcome {
  if (tool.refused === true) return "refused";
  if (tool.status === "failed") return "failed";
  if (tool.status === "completed") return "done";
  return "running";
}

function Tag({ tool }: { tool: Entry }) {
  const t = useTexts();
  const outcome = toolOutcome(tool);
  return <span className={`cs-tag o-${outcome}`}>{t(OUTCOME_WORDS[outcome])}</span>;
}
const Pulse = () => <span className="cs-pulse" aria-hidden="true" />;

function MessageBlock({ text, className, label, children }: { text: string; className: string; label?: ReactNode; children: ReactNode }) {
  const t = useTexts();
  // Read at the copy: comparing a streaming answer's text at each frame reads all of it.
  const latest = useRef(text);
  latest.current = text;
  const entries = useMemo(
    () => [
      {
        label: t("common.copy"),
        icon: <Copy size={13} />,
        onSelect: () =>
          void navigator.clipboard
            ?.writeText(latest.current)
            .catch(quietly("the clipboard refuses only a page without focus, and the person sees nothing was pasted")),
      },
    ],
    [t],
  );
  const { open, menu } = useMenu(entries);
  return (
    <div className={"cs-msg " + className} onContextMenu={open}>
      {label}
      {children}
      <CopyButton className="cs-msg-copy" text={text} title={t("stream.copy")} />
      {menu}
    </div>
  );
}

function UserText({ text }: { text: string }) {
  const runs = useMemo(() => messageRuns(text), [text]);
  return (
    <div className="cs-user-text selectable">
      {runs.map((run, i) =>
        run.kind === "blocks" ? (
          <div key={i} className="cs-refs">
            {run.paths.map((p, j) => (
              <Ref key={j} path={p} block onOpen={referenceOpener(p)} />
            ))}
          </div>
        ) : (
          <p key={i} className="cs-text" dir="auto">
            {run.pieces.map((p, j) =>
              "text" in p ? <span key={j}>{p.text}</span> : <Ref key={j} path={p.path} onOpen={referenceOpener(p.path)} />,
            )}
          </p>
        ),
      )}
    </div>
  );
}

export function headline(text: string): string {
  const line = text.split("\n").find((l) => l.trim()) ?? "";
  return [...withoutMarkers(line).trim().replace(/[*_`]/g, "")].slice(0, 80).join("");
}

function DiffView({ diff, tool }: { diff: Diff; tool: Entry }) {
  const shown = useFromProject();
  const [open, setOpen] = useState(false);
  // The rows belong to the diff they were computed for: a tool call's update that brings the
  // file's old text (a write first announced as all new lines) counts and draws again.
  const [computed, setComputed] = useState<{ diff: Diff; rows: DiffRow[] | undefined }>(() => ({
    diff,
    rows: cachedDiff(diff.path, diff.oldText, diff.newText),
  }));
  const rows = computed.diff === diff ? computed.rows : cachedDiff(diff.path, diff.oldText, diff.newText);
  const setRows = (r: DiffRow[]) => setComputed({ diff, rows: r });
  useEffect(() => {
    if (rows) return;
    return whenIdle(() => setComputed({ diff, rows: computeDiff(diff.path, diff.oldText, diff.newText) }));
  }, [rows, diff]);
  const toggle = () => {
    if (!rows) setRows(computeDiff(diff.path, diff.oldText, diff.newText));
    setOpen(!open);
  };
  const added = rows?.filter((r) => r.op === "+").length ?? 0;
  const removed = rows?.filter((r) => r.op === "-").length ?? 0;
  return (
    <div className={"cs-diff" + (open ? " open" : "")}>
      <button type="button" className="cs-diff-head" aria-expanded={open} onClick={toggle}>
        <ChevronRight size={12} className="cs-chevron" />
        <FileDiff size={13} />
        <span className="cs-diff-name" title={shown(diff.path)}>
          {baseName(diff.path)}
        </span>
        {added > 0 && <span className="cs-diff-add">+{added}</span>}
        {removed > 0 && (
          <span className="cs-diff-del">
            {"\u2212"}
            {removed}
          </span>
        )}
        <Tag tool={tool} />
      </button>
      {open && rows && (
        <div className="cs-diff-rows selectable">
          {rows.map((r, i) => (
            <div key={i} className={"cs-diff-row" + (r.op === "+" ? " add" : r.op === "-" ? " del" : "")}>
              <span className="cs-diff-sign">{r.op}</span>
              <span className="cs-diff-text">{r.text || " "}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function ToolLine({ tool }: { tool: Entry }) {
  const shown = useFromProject();
  const title = toolTitle(shown(String(tool.title ?? "")));
  const brief = shown(String(tool.brief ?? ""));
  return (
    <span className="cs-tool-line">
      <span className="cs-tool-title">{title}</span>
      {brief && !title.includes(brief) && <span className="cs-tool-brief">{brief}</span>}
      <Tag tool={tool} />
    </span>
  );
}

function ToolGroup({ tools }: { tools: Entry[] }) {
  const t = useTexts();
  const shown = useToolTitle();
  const [open, setOpen] = useState(false);
  const last = tools[tools.length - 1];
  const outcome = toolOutcome(last);
  return (
    <div className={"cs-tools" + (open ? " open" : "") + (outcome === "failed" || outcome === "refused" ? " failed" : "")}>
      <button type="button" className="cs-tools-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <ChevronRight size={12} className="cs-chevron" />
        <Hammer size={12} />
        <span className="cs-tools-title">{open ? t("stream.tools") : shown(String(last.title ?? ""))}</span>
        {tools.length > 1 && <span className="cs-count">{tools.length}</span>}
        {!open && <Tag tool={last} />}
      </button>
      {open && (
        <div className="cs-tools-list">
          {tools.map((tool, i) =>
            tool.input ? (
              <Fold key={i} summary={<ToolLine tool={tool} />}>
                <pre className="cs-tool-input selectable">{String(tool.input)}</pre>
              </Fold>
            ) : (
              <div key={i} className="cs-tool-row">
                <ToolLine tool={tool} />
              </div>
            ),
          )}
        </div>
      )}
    </div>
  );
}

export interface StreamActions {
  onResend?: (text: string) => void;
  onRun?: (runId: string, name: string) => void;
  onFork?: (conversationId: string) => void;
}

function EntryView({ entry, projectId, actions }: { entry: Entry; projectId: string; actions: StreamActions }) {
  const t = useTexts();
  const { map } = usePrefs();
  const text = typeof entry.text === "string" ? entry.text : "";
  switch (entry.kind) {
    case "tool":
      return (
        <div className={`cs-diffs o-${toolOutcome(entry)}`} data-testid="tool-change">
          {(entry.diffs as Diff[]).map((d, i) => (
            <DiffView key={i} diff={d} tool={entry} />
          ))}
        </div>
      );
    case "service":
      return <ServiceWidget projectId={projectId} serviceId={String(entry.serviceId)} />;
    case "compact": {
      const state = String(entry.state);
      const line = (
        <span className={`cs-marker-line st-${state}`}>
          {state === "running" ? <Pulse /> : <Layers size={13} />}
          <span className="cs-marker-title">{t("stream.compactTitle")}</span>
          {typeof entry.reason === "string" && entry.reason && <span className="cs-marker-reason">{reasonText(entry.reason, t)}</span>}
          <span className="cs-marker-state">
            {t(state === "running" ? "stream.compactRunning" : state === "done" ? "stream.compactDone" : "stream.compactFailedState")}
          </span>
        </span>
      );
      const summary = typeof entry.summary === "string" ? entry.summary : "";
      return summary.trim() ? (
        <Fold className={`cs-compact st-${state}`} summary={line}>
          <Markdown text={summary} projectId={projectId} />
        </Fold>
      ) : (
        <div className={`cs-compact st-${state}`}>{line}</div>
      );
    }
    case "run": {
      const state = String(entry.state);
      const stateText =
        state === "running"
          ? t("stream.runRunning")
          : state === "done"
            ? t("stream.runDone")
            : t("stream.runFailedState") + (typeof entry.code === "number" ? ` · ${entry.code}` : "");
      return (
        <button
          type="button"
          className={`cs-marker cs-run st-${state}`}
          title={t("stream.runGo")}
          onClick={() => actions.onRun?.(String(entry.id), String(entry.name))}
        >
          {state === "running" ? <Pulse /> : <SquareTerminal size={13} />}
          <span className="cs-marker-title">{String(entry.name)}</span>
          <span className="cs-marker-state">{stateText}</span>
        </button>
      );
    }
    case "fork": {
      const state = String(entry.state);
      return (
        <button
          type="button"
          className={`cs-marker cs-fork st-${state}`}
          title={t("stream.forkGo")}
          onClick={() => actions.onFork?.(String(entry.id))}
        >
          {state === "running" ? <Pulse /> : <GitBranch size={13} />}
          <span className="cs-marker-title">{String(entry.title)}</span>
          {typeof entry.reason === "string" && entry.reason && <span className="cs-marker-reason">{reasonText(entry.reason, t)}</span>}
          <span className="cs-marker-state">
            {t(state === "running" ? "stream.forkRunning" : state === "done" ? "stream.forkDone" : "stream.forkFailedState")}
          </span>
        </button>
      );
    }
    case "error": {
      const resend = typeof entry.resend === "string" ? entry.resend : null;
      const delivered = entry.delivered === true;
      const cut = entry.cut === true;
      const stopped = entry.stopped === true;
      const auth = entry.auth === true;
      const lead = stopped
        ? t("stream.turnStopped")
        : delivered
          ? t("stream.turnDelivered")
          : cut
            ? t("stream.turnCut")
            : auth
              ? t(entry.key === true ? "stream.turnKeyRefused" : "stream.turnAuth")
              : resend !== null
                ? t("stream.turnEmpty")
                : null;
      // The back end's own reasons are words of the page's language, whatever the stored text.
      const why = typeof entry.why === "string" ? CUT_WHY[entry.why] : undefined;
      const detail = stopped ? "" : why ? t(why) : text;
      // The person's own stop is information, not a fault.
      if (stopped)
        return (
          <div className="cs-turn-stopped" data-testid="stream-error" data-stopped="">
            <Square size={11} aria-hidden="true" />
            <div className="cs-turn-lead selectable">{lead}</div>
          </div>
        );
      return (
        <ErrorLine
          className="cs-turn-failed"
          data-testid="stream-error"
          data-auth={auth || undefined}
          action={
            resend !== null &&
            actions.onResend && (
              <button type="button" className="btn sm cs-resend" title={resend} onClick={() => actions.onResend!(resend)}>
                <RotateCw size={12} />
                {t("stream.resend")}
              </button>
            )
          }
        >
          {lead && <div className="cs-turn-lead">{lead}</div>}
          {detail && <div className="cs-turn-detail">{detail}</div>}
        </ErrorLine>
      );
    }
    case "thought":
      return (
        <Fold
          className="cs-thought"
          summary={
            <>
              <Brain size={13} />
              <span>{t("stream.thinking")}</span>
            </>
          }
        >
          <div className="cs-thought-text selectable">{text}</div>
        </Fold>
      );
    case "user": {
      const steering = entry.steering === true;
      const name = (map.personName ?? "").trim();
      const label = (
        <div className="cs-who">
          <Avatar size={18} />
          <span className="cs-who-name">{name || t(steering ? "stream.youMidTurn" : "stream.you")}</span>
          {name && steering && <span className="cs-tag">{t("stream.midTurn")}</span>}
        </div>
      );
      return (
        <MessageBlock text={text} className={"cs-user" + (steering ? " steering" : "")} label={label}>
          {typeof entry.question === "string" && <div className="cs-question">{entry.question}</div>}
          <UserText text={text} />
        </MessageBlock>
      );
    }
    case "agent":
      if (typeof entry.command === "string" && entry.command) {
        return (
          <Fold
            className="cs-command"
            summary={
              <>
                <SquareTerminal size={13} />
                <b>{entry.command}</b>
                <span className="cs-command-head">{headline(text)}</span>
              </>
            }
          >
            <Markdown text={text} projectId={projectId} />
          </Fold>
        );
      }
      return (
        <MessageBlock text={text} className="cs-agent">
          <AgentMarkdown text={text} projectId={projectId} entry={entry} />
        </MessageBlock>
      );
    default:
      return null;
  }
}

// ---- Working indicator

export function Working({ since, items }: { since: number; items: Entry[] }) {
  const lang = useLanguage();
  const [now, setNow] = useState(() => Date.now());
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);
  const elapsed = elapsedSeconds(now, since);
  const words = lang === "fr" ? WORDS.fr : WORDS.en;
  const last = items[items.length - 1];
  return (
    <div className="cs-working" data-testid="working">
      <button type="button" className="cs-working-head" disabled={!items.length} onClick={() => setOpen(!open)}>
        <Pulse />
        <span className="cs-working-word">{words[wordIndex(elapsed, since)]}…</span>
        {since > 0 && <span className="cs-working-time">{elapsedText(elapsed)}</span>}
        {last && <span className="cs-working-last">{String(last.title ?? "")}</span>}
        {items.length > 1 && <span className="cs-count">{items.length}</span>}
      </button>
      {open && (
        <div className="cs-working-list">
          {items.map((it, i) => (
            <div key={i} className="cs-tool-row">
              <span className="cs-tool-title">{String(it.title ?? "")}</span>
              <Tag tool={it} />
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

// ---- Drawing only what is near the view

// A long stream holds tables, code and long diffs: groups far from the view are drawn as boxes
// of their last measured height. The last groups are drawn at once (the view opens at the end).
const EAGER_GROUPS = 30;
const NEAR_MARGIN = "1500px 0px";
const GUESS_HEIGHT = 64;

function Lazy({ eager, children }: { eager: boolean; children: ReactNode }) {
  const el = useRef<HTMLDivElement>(null);
  const height = useRef(GUESS_HEIGHT);
  const [near, setNear] = useState(eager || typeof IntersectionObserver === "undefined");
  useLayoutEffect(() => {
    const node = el.current;
    if (!node || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver(
      ([e]) => {
        if (!e) return;
        if (!e.isIntersecting && node.firstElementChild) {
          const t0 = performance.now();
          height.current = node.getBoundingClientRect().height || height.current;
          measure("pm:layout", t0);
        }
        setNear(e.isIntersecting);
      },
      { root: streamScrollerOf(node), rootMargin: NEAR_MARGIN },
    );
    io.observe(node);
    return () => io.disconnect();
  }, []);
  return (
    <div ref={el} className="cs-item" style={near ? undefined : { height: height.current }}>
      {near ? children : null}
    </div>
  );
}

// A group redraws only when one of its entries changed (a new chunk changes the last entry only).
const GroupView = memo(
  function GroupView({ group, projectId, actions }: { group: Group; projectId: string; actions: StreamActions }) {
    return group.kind === "tools" ? (
      <ToolGroup tools={group.entries} />
    ) : (
      <EntryView entry={group.entry} projectId={projectId} actions={actions} />
    );
  },
  (a, b) => {
    if (a.projectId !== b.projectId || a.actions !== b.actions || a.group.kind !== b.group.kind) return false;
    if (a.group.kind === "entry") return a.group.entry === (b.group as { entry: Entry }).entry;
    const x = a.group.entries;
    const y = (b.group as { entries: Entry[] }).entries;
    return x.length === y.length && x.every((e, i) => e === y[i]);
  },
);

export interface StreamProps extends StreamActions {
  entries: Entry[];
  projectId: string;
  quiet?: boolean;
  live?: boolean;
  since?: number;
}

export function Stream({ entries, projectId, quiet = false, live = false, since = 0, onResend, onRun, onFork }: StreamProps) {
  const root = useProjectRoot(projectId);
  const parts = useMemo(() => sections(entries), [entries]);
  const actions = useMemo(() => ({ onResend, onRun, onFork }), [onResend, onRun, onFork]);
  const total = parts.reduce((n, s) => n + s.groups.length, 0);
  let index = 0;
  const lastTools = useMemo(() => {
    for (let i = parts.length - 1; i >= 0; i--)
      for (let j = parts[i].groups.length - 1; j >= 0; j--) {
        const g = parts[i].groups[j];
        if (g.kind === "tools") return g.entries;
      }
    return [];
  }, [parts]);
  return (
    <RootContext.Provider value={root}>
      <div className={"cs-stream" + (quiet ? " quiet" : "")}>
        {parts.map((section, si) => (
          <section key={si} className="cs-section" data-ask={section.ask || undefined}>
            {section.groups.map((g) => {
              const eager = index++ >= total - EAGER_GROUPS;
              if (quiet && (g.kind === "tools" || g.entry.kind === "thought")) return null;
              return (
                <Lazy key={g.key} eager={eager}>
                  <GroupView group={g} projectId={projectId} actions={actions} />
                </Lazy>
              );
            })}
          </section>
        ))}
        {live && <Working since={since} items={quiet ? lastTools : []} />}
      </div>
    </RootContext.Provider>
  );
}
