// The preview window's body: the address bar, the page area that the back end lays the active
// page over, the bookmarks home of an empty tab, the captures sidebar's place and the strips at
// the bottom.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { ArrowLeft, ArrowRight, ExternalLink, RotateCw, Star } from "lucide-react";
import { listenWithDisposer } from "../bridge";
import { linkApi } from "../lib/api";
import { errorText } from "../lib/errors";
import { quietly } from "../quietly";
import { useTexts, type TextKey } from "../i18n";
import { currentWindow } from "../window/api";
import { addressOf, blockedPort, previewLabel, sameBookmark } from "./address";
import { onPageAnnotate, onPageLoadFailed, previewApi } from "./api";
import { bookmarkStore, useBookmarks } from "./bookmarkStore";
import { DownloadRows } from "./Downloads";
import { PreviewHome } from "./PreviewHome";
import { activeTab, usePreviewTabs, type Tab } from "./previewTabStore";
import { PreviewWindowContext, SIDEBAR_WIDTH, previewParts, type AreaRect, type PreviewWindow } from "./window";
import { IconButton } from "../components/IconButton";
import { ErrorLine } from "../components/ErrorLine";
import "./Preview.css";

const ICON = { size: 15, strokeWidth: 1.75 } as const;

function AddressBar({
  label,
  projectId,
  tab,
  current,
  home,
  initial,
  onSubmit,
  onError,
}: {
  label: string;
  projectId: string;
  tab: Tab | null;
  current: string;
  home: boolean;
  initial: string;
  onSubmit: (url: string) => Promise<boolean>;
  /** What the bar's buttons failed to do, shown under the page. */
  onError: (e: unknown) => void;
}) {
  const t = useTexts();
  const bookmarks = useBookmarks();
  const [text, setText] = useState(initial);
  const [editing, setEditing] = useState(false);
  const field = useRef<HTMLInputElement>(null);

  // While the field is not being edited it shows where the tab is.
  useEffect(() => {
    if (!editing) setText(current);
  }, [current, editing]);

  // An empty tab is there to be typed into.
  const tabId = tab?.id;
  useEffect(() => {
    if (home) field.current?.focus();
  }, [tabId, home]);

  const starred = !!current && bookmarks.some((b) => sameBookmark(b.url, current));
  const history = (action: "back" | "forward" | "reload") => previewApi.history(label, action).catch(onError);
  const submit = () => {
    const url = addressOf(text);
    if (url === null) return;
    setEditing(false);
    field.current?.blur();
    // A refused address stays in the field, to be mended rather than typed again.
    const typed = text;
    void onSubmit(url).then((ok) => {
      if (!ok) setText(typed);
    });
  };

  return (
    <div className="pv-bar">
      <IconButton className="icon" label={t("preview.back")} onClick={() => history("back")}>
        <ArrowLeft {...ICON} />
      </IconButton>
      <IconButton className="icon" label={t("preview.forward")} onClick={() => history("forward")}>
        <ArrowRight {...ICON} />
      </IconButton>
      <IconButton className="icon" label={t("preview.reload")} onClick={() => history("reload")}>
        <RotateCw {...ICON} />
      </IconButton>
      <div className="pv-address">
        <input
          ref={field}
          className="pv-field"
          data-testid="preview-address"
          value={text}
          spellCheck={false}
          autoComplete="off"
          placeholder={home ? t("preview.enterAddress") : undefined}
          onChange={(e) => setText(e.target.value)}
          onFocus={(e) => {
            setEditing(true);
            e.currentTarget.select();
          }}
          onBlur={() => setEditing(false)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              submit();
            } else if (e.key === "Escape") {
              e.preventDefault();
              setText(current);
              setEditing(false);
              e.currentTarget.blur();
            }
          }}
        />
        {!home && (
          <IconButton
            className={"pv-star" + (starred ? " on" : "")}
            data-testid="preview-star"
            aria-pressed={starred}
            label={t(starred ? "preview.removeBookmark" : "preview.addBookmark")}
            onClick={() => {
              if (!current) return;
              const change = bookmarkStore.has(current)
                ? bookmarkStore.remove(projectId, current)
                : bookmarkStore.add(projectId, current, tab?.title ?? "");
              change.catch(onError);
            }}
          >
            <Star size={14} strokeWidth={1.75} fill={starred ? "currentColor" : "none"} />
          </IconButton>
        )}
      </div>
      <IconButton
        className="icon"
        label={t("preview.openExternal")}
        disabled={!current}
        onClick={() => linkApi.openExternal(current).catch(onError)}
      >
        <ExternalLink {...ICON} />
      </IconButton>
      {previewParts.AddressTools && (
        <div className="pv-tools">
          <previewParts.AddressTools />
        </div>
      )}
    </div>
  );
}

export interface PreviewProps {
  target: string;
  title: string;
  projectId: string;
}

export function Preview({ target, projectId }: PreviewProps) {
  const label = useMemo(() => previewLabel(), []);
  const tabs = usePreviewTabs();
  const bookmarks = useBookmarks();
  const tab = activeTab(tabs);
  const tabIds = useMemo(() => tabs.tabs.map((t) => t.id), [tabs]);
  const current = tab ? tab.url : target;
  const home = tab?.home ?? false;
  // Each tab has its own error line: shown while it is active, gone once a later load of it works.
  const [errors, setErrors] = useState<Record<string, string>>({});
  const activeRef = useRef<string>("");
  activeRef.current = tab?.id ?? "";
  const setTabError = useCallback((id: string, message: string | null) => {
    setErrors((all) => {
      if (message === null) {
        if (!(id in all)) return all;
        const { [id]: _gone, ...rest } = all;
        return rest;
      }
      return all[id] === message ? all : { ...all, [id]: message };
    });
  }, []);
  const setError = useCallback((message: string | null) => setTabError(activeRef.current, message), [setTabError]);
  const error = errors[tab?.id ?? ""] ?? null;
  const showError = useCallback((e: unknown) => setError(errorText(e)), [setError]);
  const [sidebarOpen, setSidebarOpen] = useState(false);
  const [area, setArea] = useState<AreaRect | null>(null);
  const areaRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void bookmarkStore.load(projectId);
  }, [projectId]);

  // The back end lays the active page's web view over this rectangle.
  const report = useCallback(() => {
    const el = areaRef.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    const rect = { x: r.left, y: r.top, width: r.width, height: r.height };
    setArea((prev) =>
      prev && prev.x === rect.x && prev.y === rect.y && prev.width === rect.width && prev.height === rect.height ? prev : rect,
    );
    previewApi.bounds(label, rect).catch(quietly("the next layout sends the bounds again"));
  }, [label]);

  // Shown, and the sidebar opening or closing: at once, not a frame later.
  useLayoutEffect(report, [report, sidebarOpen]);

  useEffect(() => {
    const el = areaRef.current;
    if (!el) return;
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => report());
    observer?.observe(el);
    window.addEventListener("resize", report);
    const stopResized = listenWithDisposer(currentWindow.onResized(() => report()));
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", report);
      stopResized();
    };
  }, [report]);

  // The tabs whose last load failed: the empty page shown in place of the web view's own error
  // page says it is loaded too, and that one clears nothing.
  const failed = useRef(new Set<string>());
  // A loaded page tells its title; the tab keeps it for its label, and its error line goes.
  useEffect(
    () =>
      listenWithDisposer(
        onPageAnnotate((p) => {
          if (!p || p.project !== projectId || p.phase !== "ready" || typeof p.tab !== "string" || !p.tab) return;
          // about:blank is what the view shows for a page it never loads (a closed port): no load.
          const blank = typeof p.url !== "string" || p.url === "" || p.url === "about:blank";
          if (!failed.current.delete(p.tab) && !blank) setTabError(p.tab, null);
          previewApi
            .tabTitle(label, p.tab, typeof p.title === "string" ? p.title : "")
            .catch(quietly("a title is cosmetic: the page's next load sends it again"));
        }),
      ),
    [label, projectId, setTabError],
  );

  // The web view's own error page is replaced by the program's line, in the chosen language.
  const t = useTexts();
  useEffect(
    () =>
      listenWithDisposer(
        onPageLoadFailed((p) => {
          if (!p || typeof p.tab !== "string" || typeof p.url !== "string") return;
          const kind = { refused: "Refused", host: "Host", timeout: "Timeout", tls: "Tls" }[p.kind as string] ?? "Other";
          failed.current.add(p.tab);
          setTabError(p.tab, t(`preview.loadFailed${kind}` as TextKey, { url: p.url }));
        }),
      ),
    [setTabError, t],
  );

  // A port the web view refuses leaves its page blank without a word: the line says why.
  const blocked = tab && !home ? blockedPort(tab.url) : null;
  useEffect(() => {
    if (blocked !== null && tab) setTabError(tab.id, t("preview.blockedPort", { url: tab.url, port: String(blocked) }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [blocked, tab?.id, tab?.url, t]);

  const go = useCallback(
    (url: string) =>
      previewApi.navigate(label, url).then(
        () => true,
        (e) => {
          // A scheme the preview does not open is named in the page's words.
          const refusal = typeof e === "string" ? /^address refused: (.*)$/s.exec(e) : null;
          setError(refusal ? t("preview.schemeRefused", { url: refusal[1] }) : errorText(e));
          return false;
        },
      ),
    [label, setError, t],
  );
  const navigate = useCallback((url: string) => go(url).then(() => undefined), [go]);

  const win: PreviewWindow = useMemo(
    () => ({ label, projectId, tab, url: current, home, area, navigate, setError, sidebarOpen, setSidebarOpen }),
    [label, projectId, tab, current, home, area, navigate, setError, sidebarOpen],
  );

  const { Sidebar, StripsAbove, StripsBelow, Overlay } = previewParts;
  return (
    <PreviewWindowContext.Provider value={win}>
      <div className="pv">
        <AddressBar
          label={label}
          projectId={projectId}
          tab={tab}
          current={current}
          home={home}
          initial={target}
          onSubmit={go}
          onError={showError}
        />
        <div className="pv-middle">
          <div className="pv-area" ref={areaRef} data-testid="preview-area">
            {home && (
              <PreviewHome
                bookmarks={bookmarks}
                onOpen={(url) => {
                  const address = addressOf(url);
                  if (address !== null) void navigate(address);
                }}
                onRename={(url, title) => void bookmarkStore.rename(projectId, url, title).catch(showError)}
                onRemove={(url) => void bookmarkStore.remove(projectId, url).catch(showError)}
              />
            )}
          </div>
          {sidebarOpen && (
            <aside className="pv-sidebar" style={{ width: SIDEBAR_WIDTH }}>
              {Sidebar && <Sidebar />}
            </aside>
          )}
        </div>
        {StripsAbove && <StripsAbove />}
        <DownloadRows label={label} tabs={tabIds} />
        {error !== null && (
          <ErrorLine
            className="pv-strip"
            role="alert"
            data-testid="preview-error"
            action={
              <button type="button" className="btn sm ghost" onClick={() => setError(null)}>
                {t("common.close")}
              </button>
            }
          >
            {error}
          </ErrorLine>
        )}
        {StripsBelow && <StripsBelow />}
        {Overlay && <Overlay />}
      </div>
    </PreviewWindowContext.Provider>
  );
}
