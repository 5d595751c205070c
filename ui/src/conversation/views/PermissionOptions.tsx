// The agent's permission request, as the main view and the conversation tabs show it: the change
// it asks to make (for a file edit, what goes and what comes), its options as buttons (the
// allowing ones marked, the first few shown and the rest a click away), and one refusal: the
// agent's own reject option when it offers one, else the program's button, which cancels. The
// buttons answer to keys: Enter on the focused one, Escape refuses.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { ChevronLeft, ChevronRight, FileDiff } from "lucide-react";
import { translate, useTexts, type TextKey, type Translate } from "../../i18n";
import { IconButton } from "../../components/IconButton";
import { errorText } from "../../lib/errors";
import { fromProject, useProjectRoot } from "../../lib/projectRoot";
import { agentApi } from "../model/api";
import { computeDiff, type DiffRow } from "../model/diff";
import type { ConversationState, Permission, PermissionOption } from "../model/state";
import "./PermissionOptions.css";

/** How many of the request's options show before "More". */
export const SHOWN_OPTIONS = 4;

/**
 * What a write into a `.git` folder reaches, in the page's words: the repository's configuration,
 * a hook git runs, or any other file there.
 */
export function gitWriteKey(path: string): TextKey {
  const parts = path.split("/");
  const git = parts.lastIndexOf(".git");
  if (git < 0) return "conversation.gitWriteTitle";
  const last = parts[parts.length - 1];
  if (last === "config" || last === "config.worktree") return "conversation.gitWriteConfig";
  if (parts.slice(git + 1, -1).includes("hooks")) return "conversation.gitWriteHook";
  return "conversation.gitWriteTitle";
}

/**
 * The request's options and the tool's title, when the request has them. The program's own
 * request for a write into `.git` carries its texts in the agent's form: they are put in the
 * page's words here, by the option's kind, and its title names the file the write reaches (and
 * the path the agent gave, when a link led there).
 */
export function permissionParts(permission: Permission | null): { options: PermissionOption[]; toolTitle: string } {
  const options = Array.isArray(permission?.params?.options) ? permission!.params.options! : [];
  const title = permission?.params?.toolCall?.title;
  if (typeof permission?.gitWrite === "string") {
    const worded = options.map((o) =>
      o.kind === "allow_once"
        ? { ...o, name: translate("conversation.gitWriteAllow") }
        : o.kind === "reject_once"
          ? { ...o, name: translate("conversation.gitWriteReject") }
          : o,
    );
    const path = permission.gitWrite;
    const asked = typeof permission.asked === "string" && permission.asked !== path ? permission.asked : "";
    const what = translate(gitWriteKey(path), { path });
    return { options: worded, toolTitle: asked ? what + translate("conversation.gitWriteAsked", { path: asked }) : what };
  }
  return { options, toolTitle: typeof title === "string" ? title : "" };
}

/** A file change the request asks leave for: `oldText` null when the request does not carry it. */
export interface AskedChange {
  path: string;
  oldText: string | null;
  newText: string;
}

const str = (v: unknown) => (typeof v === "string" ? v : null);

/**
 * The file changes the request itself describes: the diffs in its tool call, else its input (an
 * edit's replaced and new text, a write's new content, whose old content is the file as it is).
 */
export function askedChanges(permission: Permission | null): AskedChange[] {
  const call = (permission?.params?.toolCall ?? {}) as { content?: unknown; rawInput?: unknown };
  const out: AskedChange[] = [];
  if (Array.isArray(call.content)) {
    for (const c of call.content as Array<Record<string, unknown> | null>) {
      if (!c || c.type !== "diff" || typeof c.path !== "string" || typeof c.newText !== "string") continue;
      out.push({ path: c.path, oldText: str(c.oldText), newText: c.newText });
    }
  }
  if (out.length) return out;
  const input = (call.rawInput ?? {}) as Record<string, unknown>;
  const path = str(input.file_path) ?? str(input.notebook_path);
  if (!path) return out;
  if (typeof input.content === "string") return [{ path, oldText: null, newText: input.content }];
  if (typeof input.old_string === "string" && typeof input.new_string === "string")
    return [{ path, oldText: input.old_string, newText: input.new_string }];
  if (Array.isArray(input.edits)) {
    for (const e of input.edits as Array<Record<string, unknown> | null>) {
      if (e && typeof e.old_string === "string" && typeof e.new_string === "string")
        out.push({ path, oldText: e.old_string, newText: e.new_string });
    }
  }
  return out;
}

type Shown = { path: string; rows: DiffRow[]; note?: string };

// A change whose old text the request leaves out is read from the file as it is now: a missing
// file is one the change creates.
async function shownChange(projectId: string, c: AskedChange): Promise<Shown> {
  if (c.oldText !== null) return { path: c.path, rows: computeDiff(c.path, c.oldText, c.newText) };
  try {
    const doc = await agentApi.readFile(projectId, c.path);
    const now = typeof doc?.text === "string" ? doc.text : "";
    return { path: c.path, rows: computeDiff(c.path, now, c.newText) };
  } catch (e) {
    const missing = typeof e === "string" && e.startsWith("fichier introuvable");
    return { path: c.path, rows: computeDiff(c.path, "", c.newText), note: missing ? undefined : errorText(e) };
  }
}

/** The change the request asks leave for, read from the request and the files it names. */
export function PermissionChange({ projectId, permission }: { projectId: string; permission: Permission | null }) {
  const t = useTexts();
  const root = useProjectRoot(projectId);
  const [shown, setShown] = useState<Shown[] | null>(null);
  useEffect(() => {
    let alive = true;
    const changes = askedChanges(permission);
    setShown(null);
    if (!changes.length) return;
    Promise.all(changes.map((c) => shownChange(projectId, c))).then((list) => alive && setShown(list));
    return () => {
      alive = false;
    };
  }, [projectId, permission]);
  if (!shown) return null;
  return (
    <div className="cv-permission-change" data-testid="permission-change">
      {shown.map((s, i) => {
        const added = s.rows.filter((r) => r.op === "+").length;
        const removed = s.rows.filter((r) => r.op === "-").length;
        return (
          <div key={i} className="cs-diff open">
            <div className="cs-diff-head">
              <FileDiff size={13} />
              <span className="cs-diff-name" title={s.path}>
                {fromProject(s.path, root)}
              </span>
              {added > 0 && <span className="cs-diff-add">+{added}</span>}
              {removed > 0 && <span className="cs-diff-del">{"\u2212" + removed}</span>}
            </div>
            {s.note && <div className="cv-permission-note">{t("conversation.permissionFileUnread", { error: s.note })}</div>}
            <div className="cs-diff-rows selectable">
              {s.rows.map((r, j) => (
                <div key={j} className={"cs-diff-row" + (r.op === "+" ? " add" : r.op === "-" ? " del" : "")}>
                  <span className="cs-diff-sign">{r.op}</span>
                  <span className="cs-diff-text">{r.text || " "}</span>
                </div>
              ))}
            </div>
          </div>
        );
      })}
    </div>
  );
}

/** The agent's own option that refuses the call once (else any refusing one), or null. */
export function refusalOf(permission: Permission | null): string | null {
  const { options } = permissionParts(permission);
  const once = options.find((o) => o.kind === "reject_once") ?? options.find((o) => String(o.kind ?? "").startsWith("reject"));
  return once ? String(once.optionId) : null;
}

/** Escape on the request's buttons refuses it, as the refusal would. */
export function permissionKeys(answer: (optionId: string | null) => void, busy: boolean, permission: Permission | null) {
  return (e: KeyboardEvent) => {
    if (e.key !== "Escape" || busy) return;
    e.preventDefault();
    e.stopPropagation();
    answer(refusalOf(permission));
  };
}

/** Puts the focus on the request's first button inside `root`; answers whether there was one. */
export function focusPermission(root: ParentNode | null): boolean {
  const first = root?.querySelector<HTMLButtonElement>('[data-testid="permission"] button[data-option]:not(:disabled)');
  if (!first) return false;
  first.focus();
  return true;
}

/** Past this many characters or lines a request's title shows folded, its options still in sight. */
export const TITLE_FOLD = 240;
const TITLE_LINES = 3;

/** The first part of a long title, cut at a character's end; the whole when it is short. */
export function foldedTitle(text: string): string | null {
  const lines = text.split("\n");
  if (text.length <= TITLE_FOLD && lines.length <= TITLE_LINES) return null;
  const head = Array.from(lines.slice(0, TITLE_LINES).join("\n")).slice(0, TITLE_FOLD).join("");
  return head.trimEnd() + "…";
}

/**
 * A request's title after `prefix`: folded when long, and whole on a click, in a box of its own;
 * a short one stays one text with its prefix.
 */
export function PermissionTitle({ prefix = "", text }: { prefix?: string; text: string }) {
  const t = useTexts();
  const [whole, setWhole] = useState(false);
  const fold = useRef<HTMLButtonElement>(null);
  useEffect(() => setWhole(false), [text]);
  // Unfolded, the title grows above the options: the last of them is brought back in sight.
  useEffect(() => {
    if (!whole) return;
    const options = fold.current?.closest('[data-testid="permission"]')?.querySelectorAll("button[data-option]");
    options?.[options.length - 1]?.scrollIntoView?.({ block: "nearest" });
  }, [whole]);
  const folded = foldedTitle(text);
  if (folded === null) return <>{prefix + text}</>;
  return (
    <>
      {prefix}
      <span className={"cv-permission-what selectable" + (whole ? " whole" : "")} data-testid="permission-title">
        {whole ? text : folded}
      </span>
      <button ref={fold} type="button" className="cv-permission-fold" data-testid="permission-title-fold" onClick={() => setWhole(!whole)}>
        {t(whole ? "conversation.permissionTitleFold" : "conversation.permissionTitleAll")}
      </button>
    </>
  );
}

/** With several requests waiting: which one this is, of how many, and the way to the others. */
export function PermissionQueue({ conv, show }: { conv: ConversationState; show: (index: number) => void }) {
  const t = useTexts();
  const total = conv.permissions?.length ?? 0;
  if (total < 2 || !conv.permission) return null;
  const at = Math.max(0, conv.permissions.indexOf(conv.permission));
  return (
    <div className="cv-permission-queue" data-testid="permission-queue">
      <IconButton
        className="icon"
        label={t("conversation.permissionPrevious")}
        data-testid="permission-previous"
        disabled={conv.answering || at === 0}
        onClick={() => show(at - 1)}
      >
        <ChevronLeft size={14} />
      </IconButton>
      <span data-testid="permission-count">{t("conversation.permissionsAt", { at: at + 1, total })}</span>
      <IconButton
        className="icon"
        label={t("conversation.permissionNext")}
        data-testid="permission-next"
        disabled={conv.answering || at === total - 1}
        onClick={() => show(at + 1)}
      >
        <ChevronRight size={14} />
      </IconButton>
    </div>
  );
}

// The adapter's plain one-word answers, put in the page's words when the kind agrees with them;
// an option that says more ("Yes, and don't ask again for git") keeps the agent's own words.
const PLAIN: ReadonlyArray<[RegExp, RegExp, TextKey]> = [
  [/^yes$/i, /^allow_/, "conversation.optionYes"],
  [/^allow(?: once)?$/i, /^allow_once$/, "conversation.optionAllow"],
  [/^always(?: allow)?$/i, /^allow_always$/, "conversation.optionAlwaysAllow"],
  [/^no$/i, /^reject_/, "conversation.optionNo"],
  [/^reject(?: once)?$/i, /^reject_once$/, "conversation.optionReject"],
  [/^deny(?: once)?$/i, /^reject_once$/, "conversation.deny"],
  [/^never$/i, /^reject_always$/, "conversation.optionNever"],
];

/** An option's name as the button shows it. */
export function optionName(o: PermissionOption, t: Translate): string {
  const name = String(o.name ?? "").trim();
  const plain = PLAIN.find(([words, kind]) => words.test(name) && kind.test(String(o.kind ?? "")));
  return plain ? t(plain[2]) : name;
}

/** Past this many characters an option's name shows its start, the whole on hover. */
const OPTION_FOLD = 80;

export function PermissionButtons({ conv, answer }: { conv: ConversationState; answer: (optionId: string | null) => void }) {
  const t = useTexts();
  const { options } = permissionParts(conv.permission);
  const [all, setAll] = useState(false);
  useEffect(() => setAll(false), [conv.permission]);
  const shown = all || options.length <= SHOWN_OPTIONS + 1 ? options : options.slice(0, SHOWN_OPTIONS);
  return (
    <>
      {shown.map((o) => (
        <button
          key={String(o.optionId)}
          type="button"
          data-option=""
          className={"btn sm cv-option" + (o.kind === "allow_once" || o.kind === "allow_always" ? " primary" : "")}
          title={optionName(o, t).length > OPTION_FOLD ? optionName(o, t) : undefined}
          disabled={conv.answering}
          onClick={() => answer(o.optionId)}
        >
          <span className="cv-option-name">{optionName(o, t)}</span>
        </button>
      ))}
      {shown.length < options.length && (
        <button type="button" data-option="" className="btn sm ghost" data-testid="permission-more" onClick={() => setAll(true)}>
          {t("conversation.permissionMore", { count: options.length - shown.length })}
        </button>
      )}
      {refusalOf(conv.permission) === null && (
        <button type="button" data-option="" className="btn sm ghost" disabled={conv.answering} onClick={() => answer(null)}>
          {t("conversation.deny")}
        </button>
      )}
    </>
  );
}
