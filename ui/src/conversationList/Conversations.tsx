// The conversations mode's main area: the project's conversations as frames of tabs side by
// side. It owns the list as the page holds it (changed here at once, each change also sent to
// the back end), which tab each frame shows, the frames' widths, and what a new tab becomes.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import {
  DndContext,
  DragOverlay,
  PointerSensor,
  pointerWithin,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragStartEvent,
} from "@dnd-kit/core";
import { Columns2, FileText, NotebookPen, Plus, X } from "lucide-react";
import { IconButton } from "../components/IconButton";
import { Modal } from "../components/Modal";
import { TabGhost, TabStrip, type TabItem } from "../components/TabStrip";
import { countKey, useTexts, type TextKey } from "../i18n";
import { errorText } from "../lib/errors";
import { quietly } from "../quietly";
import { useOpenConversation, useOpenDocument } from "../lib/signals";
import { agentApi } from "../conversation/model/api";
import { conversationController, linkFork } from "../conversation/model/controller";
import { ConversationTab, type TabChoice } from "./ConversationTab";
import { releaseMicrophone } from "../conversation/model/microphone";
import { ThreadsTrigger } from "../notes/Threads";
import type { ConversationRecord } from "../conversation/model/records";
import { stateOf } from "../conversation/model/state";
import { conversationsApi, onConversationsEvent } from "./api";
import {
  ACTIVE_KEY,
  PALETTE,
  WEIGHTS_KEY,
  borderDrag,
  colourOf,
  dragWeights,
  frameKey,
  framesOf,
  indexInFrame,
  insertAfter,
  isText,
  isWeight,
  meanWeights,
  moveWithin,
  newConversationId,
  placePalette,
  readMap,
  regroup,
  shownTab,
  weightOf,
  writeMerged,
} from "./layout";
import "./Conversations.css";

const DOC_PROBLEM_MS = 8000;

const TAIL_LIMIT = 60;

function record(id: string, fields: Partial<ConversationRecord> = {}): ConversationRecord {
  return { id, title: "Untitled", pane: id, pending: false, color: "", kind: "", doc: "", parent: "", ...fields };
}

function Palette({
  anchor,
  current,
  onPick,
  onClose,
}: {
  anchor: HTMLElement;
  current: string;
  onPick: (name: string) => void;
  onClose: () => void;
}) {
  const t = useTexts();
  const ref = useRef<HTMLDivElement>(null);
  const place = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const r = anchor.getBoundingClientRect();
    const p = placePalette(
      { left: r.left, top: r.top, bottom: r.bottom, width: r.width },
      { width: el.offsetWidth, height: el.offsetHeight },
      { width: window.innerWidth, height: window.innerHeight },
    );
    el.style.left = `${p.left}px`;
    el.style.top = `${p.top}px`;
  }, [anchor]);
  useLayoutEffect(place, [place]);
  useEffect(() => {
    const down = (e: PointerEvent) => {
      const target = e.target as Node;
      if (ref.current?.contains(target) || anchor.contains(target)) return;
      onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("pointerdown", down, true);
    window.addEventListener("keydown", key);
    window.addEventListener("blur", onClose);
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      window.removeEventListener("pointerdown", down, true);
      window.removeEventListener("keydown", key);
      window.removeEventListener("blur", onClose);
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [anchor, onClose, place]);
  const colourName = (name: string) =>
    name ? t(`conversation.colour${name[0].toUpperCase()}${name.slice(1)}` as TextKey) : t("conversation.noColour");
  return createPortal(
    <div ref={ref} className="cw-palette" data-testid="palette">
      {PALETTE.map((p) => (
        <IconButton
          key={p.name}
          className={"cw-swatch" + (p.name === current ? " on" : "")}
          style={{ background: p.color }}
          label={colourName(p.name)}
          data-colour={p.name}
          onClick={() => {
            onPick(p.name);
            onClose();
          }}
        />
      ))}
    </div>,
    document.body,
  );
}

function Lead({ c, open, onToggle }: { c: ConversationRecord; open: boolean; onToggle: (el: HTMLElement) => void }) {
  const t = useTexts();
  if (c.kind === "notes") return <NotebookPen size={12} strokeWidth={1.75} />;
  if (c.kind === "doc") return <FileText size={12} strokeWidth={1.75} />;
  return (
    <IconButton
      className={"cw-dot" + (open ? " on" : "")}
      style={{ background: colourOf(c.color) }}
      label={t("conversation.colour")}
      data-testid="colour-dot"
      onClick={(e) => {
        e.stopPropagation();
        onToggle(e.currentTarget);
      }}
    />
  );
}

export function Conversations({ projectId }: { projectId: string }) {
  const t = useTexts();
  const [list, setListState] = useState<ConversationRecord[] | null>(null);
  const listRef = useRef<ConversationRecord[]>([]);
  const setList = useCallback((next: ConversationRecord[]) => {
    listRef.current = next;
    setListState(next);
  }, []);
  const [active, setActive] = useState(() => readMap(ACTIVE_KEY, isText));
  const [weights, setWeights] = useState(() => readMap(WEIGHTS_KEY, isWeight));
  const weightsRef = useRef(weights);
  weightsRef.current = weights;
  const [palette, setPalette] = useState<{ id: string; el: HTMLElement } | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);
  const frameEls = useRef(new Map<string, HTMLDivElement>());
  const alive = useRef(true);
  // Why a path clicked in an answer opened nothing, or why a change to the tabs was not kept; it
  // goes by itself after a while.
  const [docProblem, setDocProblem] = useState<string | null>(null);

  const activate = useCallback((key: string, id: string) => setActive(writeMerged(ACTIVE_KEY, isText, { [key]: id })), []);

  const create = useCallback(
    (opts: { after?: string | null; pane?: string | null; ask?: boolean } = {}) => {
      const id = newConversationId();
      const rec = record(id, { pane: opts.pane || id, pending: !!opts.ask });
      setList(insertAfter(listRef.current, rec, opts.after ?? null));
      activate(frameKey(rec), id);
      conversationsApi.create(projectId, id, "Untitled", opts.after ?? null, opts.pane ?? null, !!opts.ask).catch((e) => {
        if (!alive.current) return;
        setList(listRef.current.filter((c) => c.id !== id));
        setDocProblem(t("conversation.tabsNotSaved", { error: errorText(e) }));
      });
    },
    [projectId, setList, activate, t],
  );

  const load = useCallback(() => {
    agentApi.conversations(projectId).then(
      (answer) => {
        if (!alive.current) return;
        const loaded = Array.isArray(answer) ? answer : [];
        if (!loaded.length) {
          listRef.current = [];
          create();
          return;
        }
        for (const c of loaded) if (c.parent) linkFork(projectId, c.parent, c.id);
        setList(loaded);
      },
      () => alive.current && setList(listRef.current),
    );
  }, [projectId, create, setList]);

  // A change to the tabs the back end did not keep: they are read back as stored, and the notice
  // says why.
  const unsaved = useCallback(
    (e: unknown) => {
      if (!alive.current) return;
      setDocProblem(t("conversation.tabsNotSaved", { error: errorText(e) }));
      load();
    },
    [load, t],
  );

  useEffect(() => {
    alive.current = true;
    listRef.current = [];
    setListState(null);
    load();
    const off = onConversationsEvent("forks://spawned", (p) => {
      if (p && p.projectId === projectId) load();
    });
    return () => {
      alive.current = false;
      off();
    };
  }, [projectId, load]);

  // Leaving the mode or the project lets go of the microphone that dictation shares.
  useEffect(() => () => releaseMicrophone(), []);

  const patch = useCallback(
    (id: string, fields: Partial<ConversationRecord>) => setList(listRef.current.map((c) => (c.id === id ? { ...c, ...fields } : c))),
    [setList],
  );

  const rename = useCallback(
    (id: string, title: string) => {
      patch(id, { title: title.trim() });
      conversationsApi.rename(projectId, id, title).catch(unsaved);
    },
    [projectId, patch, unsaved],
  );

  const colour = (id: string, name: string) => {
    patch(id, { color: name.trim() });
    conversationsApi.color(projectId, id, name).catch(unsaved);
  };

  const choose = async (id: string, choice: TabChoice) => {
    if (choice.kind === "notes") {
      patch(id, { kind: "notes", title: "Notes", pending: false });
      conversationsApi.rename(projectId, id, "Notes").catch(unsaved);
      conversationsApi.ready(projectId, id, "notes").catch(unsaved);
      return;
    }
    if (choice.kind === "resume") {
      const s = choice.session;
      await conversationsApi.adopt(projectId, id, s.id).catch(unsaved);
      const tail = await conversationsApi.sessionTail(projectId, s.id, TAIL_LIMIT).catch(() => []);
      conversationController(id, projectId).seed(Array.isArray(tail) ? tail : []);
      const title = [...(s.title || s.preview || "")].slice(0, 60).join("");
      if (title) {
        patch(id, { title: title.trim() });
        conversationsApi.rename(projectId, id, title).catch(unsaved);
      }
    }
    patch(id, { pending: false });
    conversationsApi.ready(projectId, id).catch(unsaved);
  };

  const move = (id: string, to: number) => {
    const next = moveWithin(listRef.current, id, to);
    if (!next) return;
    setList(next);
    conversationsApi.move(projectId, id, to).catch(unsaved);
  };

  const moveBeside = (id: string, beside: string) => {
    const to = indexInFrame(listRef.current, beside);
    const next = regroup(listRef.current, id, beside);
    if (!next) return;
    const moved = next.find((c) => c.id === id)!;
    setList(next);
    activate(frameKey(moved), id);
    conversationsApi.regroup(projectId, id, beside, to).catch(load);
  };

  const remove = (ids: string[]) => {
    const gone = new Set(ids);
    setList(listRef.current.filter((c) => !gone.has(c.id)));
    for (const id of ids) {
      conversationController(id, projectId).stop().catch(quietly("the back end ends the agents of a project it lets go"));
      conversationsApi.remove(projectId, id).catch(unsaved);
    }
  };

  // Closing a frame deletes its conversations: one with history asks first.
  const [closing, setClosing] = useState<{ ids: string[]; count: number } | null>(null);
  useEffect(() => {
    if (!docProblem) return;
    const timer = window.setTimeout(() => setDocProblem(null), DOC_PROBLEM_MS);
    return () => window.clearTimeout(timer);
  }, [docProblem]);
  const closeFrame = async (ids: string[]) => {
    const agents = listRef.current.filter((c) => ids.includes(c.id) && !c.pending && c.kind !== "notes" && c.kind !== "doc");
    const held = await Promise.all(
      agents.map(async (c) => {
        if (stateOf(projectId, c.id).entries.length) return true;
        const saved = await agentApi.transcriptRead(projectId, c.id).catch(() => []);
        return Array.isArray(saved) && saved.length > 0;
      }),
    );
    const count = held.filter(Boolean).length;
    if (!alive.current) return;
    if (count) setClosing({ ids, count });
    else remove(ids);
  };

  useOpenConversation(
    useCallback(
      (id: string) => {
        const c = listRef.current.find((x) => x.id === id);
        if (c) activate(frameKey(c), id);
      },
      [activate],
    ),
  );

  useOpenDocument(
    useCallback(
      (path: string) => {
        agentApi.readFile(projectId, path).then(
          (d) => {
            if (!alive.current || !d || typeof d.path !== "string") return;
            const open = listRef.current.find((c) => c.kind === "doc" && c.doc === d.path);
            if (open) {
              activate(frameKey(open), open.id);
              return;
            }
            const first = framesOf(listRef.current)[0];
            const id = newConversationId();
            const pane = first ? first.key : id;
            const last = first ? first.tabs[first.tabs.length - 1].id : null;
            const rec = record(id, { title: d.name || path, pane, kind: "doc", doc: d.path });
            setList(insertAfter(listRef.current, rec, last));
            activate(pane, id);
            conversationsApi
              .create(projectId, id, rec.title, last, first ? pane : null, false)
              .then(() => conversationsApi.ready(projectId, id, "doc", d.path))
              .catch(unsaved);
          },
          (e) => {
            if (!alive.current) return;
            const raw = typeof e === "string" ? e : e instanceof Error ? e.message : "";
            setDocProblem(
              raw.startsWith("fichier introuvable")
                ? t("conversation.docMissing", { path })
                : t("conversation.docUnreadable", { path, error: errorText(e) }),
            );
          },
        );
      },
      [projectId, activate, setList, t, unsaved],
    ),
  );

  // ---- Frame borders

  const grip = (e: React.PointerEvent, leftKey: string, rightKey: string) => {
    e.preventDefault();
    const el = frameEls.current.get(leftKey);
    const w = weightsRef.current;
    const d = borderDrag(el?.getBoundingClientRect().width ?? 1, weightOf(w, leftKey), weightOf(w, rightKey));
    const startX = e.clientX;
    const body = document.body.style;
    const saved = { cursor: body.cursor, select: body.userSelect };
    body.cursor = "col-resize";
    body.userSelect = "none";
    let last: [number, number] = [d.left, d.right];
    const moveTo = (ev: PointerEvent) => {
      last = dragWeights(d, ev.clientX - startX);
      setWeights((cur) => ({ ...cur, [leftKey]: last[0], [rightKey]: last[1] }));
    };
    const up = () => {
      window.removeEventListener("pointermove", moveTo);
      window.removeEventListener("pointerup", up);
      body.cursor = saved.cursor;
      body.userSelect = saved.select;
      setWeights(writeMerged(WEIGHTS_KEY, isWeight, { [leftKey]: last[0], [rightKey]: last[1] }));
    };
    window.addEventListener("pointermove", moveTo);
    window.addEventListener("pointerup", up);
  };

  const evenOut = (leftKey: string, rightKey: string) => {
    const [l, r] = meanWeights(weightOf(weightsRef.current, leftKey), weightOf(weightsRef.current, rightKey));
    setWeights(writeMerged(WEIGHTS_KEY, isWeight, { [leftKey]: l, [rightKey]: r }));
  };

  // ---- Drag and drop of tabs, across every frame

  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 4 } }));
  const onDragStart = (e: DragStartEvent) => setDragging(String(e.active.id));
  const onDragEnd = (e: DragEndEvent) => {
    setDragging(null);
    const id = String(e.active.id);
    const over = e.over ? String(e.over.id) : null;
    if (!over || over === id) return;
    const cur = listRef.current;
    const a = cur.find((c) => c.id === id);
    const b = cur.find((c) => c.id === over);
    if (!a || !b) return;
    if (frameKey(a) === frameKey(b)) move(id, indexInFrame(cur, over));
    else moveBeside(id, over);
  };

  const frames = useMemo(() => framesOf(list ?? []), [list]);
  if (list === null) return <div className="cw-root" data-testid="conversations" />;

  if (!frames.length) {
    return (
      <div className="cw-root cw-empty" data-testid="conversations">
        <button type="button" className="btn" data-testid="fresh-conversation" onClick={() => create({ ask: true })}>
          <Plus size={14} />
          {t("conversation.fresh")}
        </button>
      </div>
    );
  }

  const single = list.length <= 1;
  // A tab nobody named yet shows that in the page's language (the stored title stays as it is);
  // several such tabs are told apart by their rank among them, the first one plain.
  const untitled = (title: string) => !title.trim() || title.trim() === "Untitled";
  const untitledRank = new Map(list.filter((c) => untitled(c.title)).map((c, i) => [c.id, i + 1]));
  const shownTitle = (c: ConversationRecord) => {
    if (!untitled(c.title)) return c.title;
    const rank = untitledRank.get(c.id) ?? 1;
    return rank === 1 ? t("conversation.untitled") : t("conversation.untitledNth", { number: rank });
  };
  // Shares of one in all: growth factors summing to less than one would leave the row unfilled.
  const total = frames.reduce((sum, f) => sum + weightOf(weights, f.key), 0);
  const itemOf = (c: ConversationRecord): TabItem => ({
    id: c.id,
    label: shownTitle(c),
    title: shownTitle(c),
    lead: <Lead c={c} open={palette?.id === c.id} onToggle={(el) => setPalette(palette?.id === c.id ? null : { id: c.id, el })} />,
  });
  const draggedRecord = dragging ? list.find((c) => c.id === dragging) : undefined;
  const paletteFor = palette ? list.find((c) => c.id === palette.id) : undefined;

  return (
    <DndContext
      sensors={sensors}
      collisionDetection={pointerWithin}
      onDragStart={onDragStart}
      onDragEnd={onDragEnd}
      onDragCancel={() => setDragging(null)}
    >
      <div className="cw-root" data-testid="conversations">
        {frames.map((f, i) => {
          const shown = shownTab(f, active);
          const next = frames[i + 1];
          return (
            <div
              key={f.key}
              className="cw-slot"
              style={{ flexGrow: weightOf(weights, f.key) / total }}
              data-weight={weightOf(weights, f.key)}
            >
              <div
                className="cw-frame"
                data-frame={f.key}
                ref={(el) => {
                  if (el) frameEls.current.set(f.key, el);
                  else frameEls.current.delete(f.key);
                }}
              >
                <div className="cw-head">
                  <TabStrip
                    shared
                    scrolls
                    className="cw-tabs"
                    items={f.tabs.map(itemOf)}
                    active={shown}
                    closable={!single}
                    onSelect={(id) => activate(f.key, id)}
                    onClose={(id) => remove([id])}
                    onReorder={move}
                    onRename={rename}
                    onCreate={() => create({ after: shown, pane: f.key, ask: true })}
                  />
                  <div className="cw-tools">
                    <ThreadsTrigger projectId={projectId} />
                    <IconButton
                      className="icon"
                      data-testid="new-tab"
                      label={t("conversation.newTab")}
                      onClick={() => create({ after: shown, pane: f.key, ask: true })}
                    >
                      <Plus size={14} strokeWidth={1.75} />
                    </IconButton>
                    <IconButton
                      className="icon"
                      data-testid="split"
                      label={t("conversation.split")}
                      onClick={() => create({ after: f.tabs[f.tabs.length - 1].id, ask: true })}
                    >
                      <Columns2 size={14} strokeWidth={1.75} />
                    </IconButton>
                    <IconButton
                      className="icon danger"
                      data-testid="close-frame"
                      label={t("conversation.closeFrame")}
                      disabled={single}
                      onClick={() => void closeFrame(f.tabs.map((c) => c.id))}
                    >
                      <X size={14} strokeWidth={1.75} />
                    </IconButton>
                  </div>
                </div>
                {/* In the flow under the first frame's tabs, not over the composer. */}
                {docProblem && i === 0 && (
                  <div className="cw-notice" role="alert" data-testid="document-problem">
                    <span className="selectable">{docProblem}</span>
                    <IconButton className="icon" label={t("common.dismiss")} onClick={() => setDocProblem(null)}>
                      <X size={13} strokeWidth={1.75} />
                    </IconButton>
                  </div>
                )}
                <div className="cw-body">
                  {f.tabs.map((c) => (
                    <ConversationTab
                      key={c.id}
                      projectId={projectId}
                      conversation={c}
                      visible={c.id === shown}
                      onRename={(title) => rename(c.id, title)}
                      onChoose={(choice) => void choose(c.id, choice)}
                    />
                  ))}
                </div>
              </div>
              {next && (
                <div
                  className="cw-grip"
                  role="separator"
                  aria-orientation="vertical"
                  data-testid="frame-grip"
                  onPointerDown={(e) => grip(e, f.key, next.key)}
                  onDoubleClick={() => evenOut(f.key, next.key)}
                />
              )}
            </div>
          );
        })}
      </div>
      <DragOverlay dropAnimation={null}>{draggedRecord ? <TabGhost item={itemOf(draggedRecord)} /> : null}</DragOverlay>
      {closing && (
        <Modal
          title={t("conversation.closeFrameAsk")}
          subtitle={t(countKey("conversation.closeFrameWhat", closing.count), { count: closing.count })}
          onClose={() => setClosing(null)}
        >
          <div className="cw-confirm">
            <button type="button" className="btn ghost" onClick={() => setClosing(null)}>
              {t("common.cancel")}
            </button>
            <button
              type="button"
              className="btn danger"
              data-testid="confirm-close-frame"
              onClick={() => {
                const ids = closing.ids;
                setClosing(null);
                remove(ids);
              }}
            >
              {t("conversation.closeFrameGo")}
            </button>
          </div>
        </Modal>
      )}
      {palette && paletteFor && (
        <Palette
          anchor={palette.el}
          current={paletteFor.color}
          onPick={(name) => colour(palette.id, name)}
          onClose={() => setPalette(null)}
        />
      )}
    </DndContext>
  );
}
