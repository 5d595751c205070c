// What the program knows about a project and would tell an agent right now: the situation
// brief, the domains' memories against their budgets, and the main conversation's figures.
import { useEffect, useRef, useState } from "react";
import { Activity, Brain, ChevronRight, Bot } from "lucide-react";
import { Modal } from "../components/Modal";
import { useConversation, type ConversationState } from "../conversation/model/controller";
import { countKey, useTexts, type TextKey, type Translate } from "../i18n";
import { boardApi, type Domain } from "../board/api";
import { settingsApi } from "./api";
import "./technique.css";
import { quietly } from "../quietly";

/** A memory's share of its budget, whole percent with halves upward. */
export function memoryPercent(size: number, budget: number): number {
  if (!(budget > 0)) return size > 0 ? 100 : 0;
  return Math.floor((size / budget) * 100 + 0.5);
}

const k = (n: number) => Math.floor(n / 1000 + 0.5);

interface Usage {
  used?: number;
  size?: number;
  cacheRead?: number;
}

// A conversation's state in the page's words; one the page does not know yet shows as it is.
const STATUS: Record<string, TextKey> = {
  idle: "technique.statusIdle",
  starting: "technique.statusStarting",
  ready: "technique.statusReady",
  busy: "technique.statusBusy",
  dead: "technique.statusDead",
};

/**
 * The agent rows: label and value in the page's language.
 */
export function agentRows(state: ConversationState, t: Translate): Array<[string, string]> {
  const extra = state as ConversationState & { usage?: Usage | null; resumed?: boolean };
  const usage = extra.usage ?? null;
  const key = STATUS[state.status];
  const rows: Array<[string, string]> = [[t("technique.state"), key ? t(key) : state.status]];
  if (usage && Number(usage.size) > 0) rows.push([t("technique.context"), `${k(Number(usage.used) || 0)}k / ${k(Number(usage.size))}k`]);
  if (usage && Number(usage.cacheRead) > 0) rows.push([t("technique.cacheRead"), `${k(Number(usage.cacheRead))}k`]);
  rows.push([t("technique.transcriptKept"), t(countKey("technique.entries", state.entries.length), { n: state.entries.length })]);
  rows.push(["session", t(extra.resumed ? "technique.resumed" : "technique.fresh")]);
  return rows;
}

function DomainBlock({ domain, open, onToggle }: { domain: Domain; open: boolean; onToggle: () => void }) {
  const t = useTexts();
  const p = memoryPercent(domain.size, domain.budget);
  const warn = p > 90;
  return (
    <div className="tq-domain" data-testid="domain">
      <button type="button" className="tq-domain-head" onClick={onToggle}>
        <ChevronRight size={12} className={"chevron" + (open ? " open" : "")} />
        <span className="tq-domain-name">{domain.name}</span>
        <span className={"tq-figures" + (warn ? " warn" : "")} data-testid="domain-figures">
          {domain.size} / {domain.budget}
        </span>
      </button>
      <div className="tq-gauge">
        <div className={"tq-fill" + (warn ? " warn" : "")} data-testid="domain-fill" style={{ width: `${Math.min(100, p)}%` }} />
      </div>
      {open && (
        <div className="tq-domain-body">
          {domain.paths.length > 0 && (
            <div className="tq-paths">
              {domain.paths.map((path) => (
                <span key={path} className="pill">
                  {path}
                </span>
              ))}
            </div>
          )}
          {domain.memory ? <pre className="tq-memory">{domain.memory}</pre> : <div className="tq-faint">{t("technique.noMemory")}</div>}
        </div>
      )}
    </div>
  );
}

export interface TechniqueProps {
  projectId: string;
  onClose: () => void;
}

export function Technique({ projectId, onClose }: TechniqueProps) {
  const t = useTexts();
  const [situation, setSituation] = useState("");
  const [domains, setDomains] = useState<Domain[] | null>(null);
  const [unfolded, setUnfolded] = useState<string | null>(null);
  const main = useConversation("main", projectId);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    setSituation("");
    setDomains(null);
    settingsApi
      .situation(projectId)
      .then(
        (text) => alive.current && setSituation(typeof text === "string" ? text : ""),
        quietly("the panel shows no situation; the log keeps why"),
      );
    boardApi.domains(projectId).then(
      (list) =>
        alive.current &&
        setDomains(
          Array.isArray(list)
            ? list.map((d) => ({
                ...d,
                paths: Array.isArray(d.paths) ? d.paths : [],
                memory: typeof d.memory === "string" ? d.memory : "",
                size: Number(d.size) || 0,
                budget: Number(d.budget) || 2000,
              }))
            : [],
        ),
      () => alive.current && setDomains([]),
    );
    return () => {
      alive.current = false;
    };
  }, [projectId]);

  return (
    <Modal title={t("technique.title")} subtitle={t("technique.subtitle")} onClose={onClose} wide>
      <div className="tq-root" data-testid="technique">
        <section>
          <h3 className="tq-heading">
            <Activity size={13} />
            {t("technique.situation")}
          </h3>
          <p className="tq-hint">{t("technique.situationHint")}</p>
          <pre className="tq-situation" data-testid="situation">
            {situation || "…"}
          </pre>
        </section>
        <section>
          <h3 className="tq-heading">
            <Brain size={13} />
            {t("technique.memories")}
          </h3>
          {domains === null ? (
            <div className="tq-faint">{t("technique.reading")}</div>
          ) : domains.length === 0 ? (
            <div className="tq-faint">{t("technique.noDomains")}</div>
          ) : (
            domains.map((d) => (
              <DomainBlock key={d.id} domain={d} open={unfolded === d.id} onToggle={() => setUnfolded(unfolded === d.id ? null : d.id)} />
            ))
          )}
        </section>
        <section>
          <h3 className="tq-heading">
            <Bot size={13} />
            {t("technique.agent")}
          </h3>
          <div className="tq-rows" data-testid="agent-rows">
            {agentRows(main, t).map(([label, value]) => (
              <div key={label} className="tq-row">
                <span className="tq-label">{label}</span>
                <span className="tq-value">{value}</span>
              </div>
            ))}
          </div>
        </section>
      </div>
    </Modal>
  );
}
