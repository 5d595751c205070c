import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  AppWindow,
  ArrowLeft,
  Copy,
  Gauge,
  Info,
  LayoutTemplate,
  Menu as MenuIcon,
  Minus,
  Moon,
  Settings,
  SlidersHorizontal,
  Square,
  Sun,
  Wrench,
  X,
} from "lucide-react";
import { listenWithDisposer } from "../bridge";
import { countKey, useTexts } from "../i18n";
import { projectApi } from "../lib/api";
import { themeStore, useTheme, type Theme } from "../stores/themeStore";
import { currentWindow } from "../window/api";
import { resetLayout } from "../window/route";
import { IconButton } from "../components/IconButton";
import "../components/Menu.css";
import "./TitleBar.css";
import { quietly } from "../quietly";

export interface TitleBarProps {
  title: string;
  waiting?: number;
  onHome?: () => void;
  onTechnique?: () => void;
  onUsage?: () => void;
  onSettings?: () => void;
  onAbout?: () => void;
  onPrefs?: () => void;
  minimal?: boolean;
  center?: ReactNode;
  right?: ReactNode;
}

const ICON = { size: 14, strokeWidth: 1.75 } as const;

function MenuButton({
  icon,
  label,
  onChoose,
  hint,
  shortcut,
}: {
  icon: ReactNode;
  label: string;
  onChoose: () => void;
  hint?: string;
  shortcut?: string;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      className="pm-menu-item tb-item"
      onClick={onChoose}
      aria-label={label}
      aria-keyshortcuts={shortcut}
    >
      <span className="tb-item-icon">{icon}</span>
      <span className="tb-item-label">{label}</span>
      {hint && (
        <kbd className="tb-item-hint" aria-hidden="true">
          {hint}
        </kbd>
      )}
    </button>
  );
}

function TitleMenu({
  close,
  onHome,
  onTechnique,
  onUsage,
  onSettings,
  onAbout,
  onPrefs,
}: Pick<TitleBarProps, "onHome" | "onTechnique" | "onUsage" | "onSettings" | "onAbout" | "onPrefs"> & { close: () => void }) {
  const t = useTexts();
  const theme = useTheme();
  // The menu closes before the chosen item acts.
  const pick = (fn: () => void) => () => {
    close();
    fn();
  };
  const themeOption = (value: Theme, icon: ReactNode, label: string) => (
    <button
      type="button"
      role="menuitemradio"
      aria-checked={theme === value}
      data-testid={`theme-${value}`}
      className={"tb-theme-option" + (theme === value ? " current" : "")}
      onClick={pick(() => themeStore.set(value))}
    >
      {icon}
      <span>{label}</span>
    </button>
  );
  const projectItems = [
    onTechnique && <MenuButton key="technique" icon={<Wrench {...ICON} />} label={t("menu.technique")} onChoose={pick(onTechnique)} />,
    onUsage && <MenuButton key="usage" icon={<Gauge {...ICON} />} label={t("menu.usage")} onChoose={pick(onUsage)} />,
    onSettings && <MenuButton key="settings" icon={<Settings {...ICON} />} label={t("menu.settings")} onChoose={pick(onSettings)} />,
  ].filter(Boolean);
  const lastItems = [
    onPrefs && <MenuButton key="prefs" icon={<SlidersHorizontal {...ICON} />} label={t("menu.prefs")} onChoose={pick(onPrefs)} />,
    onAbout && <MenuButton key="about" icon={<Info {...ICON} />} label={t("menu.about")} onChoose={pick(onAbout)} />,
  ].filter(Boolean);
  return (
    <div className="tb-menu" role="menu" aria-label={t("app.menu")} data-pm-menu="">
      <div className="tb-theme" role="group">
        {themeOption("light", <Sun {...ICON} />, t("prefs.light"))}
        {themeOption("dark", <Moon {...ICON} />, t("prefs.dark"))}
      </div>
      <div className="tb-sep" role="separator" />
      {projectItems}
      <div className="tb-sep" role="separator" />
      <MenuButton icon={<LayoutTemplate {...ICON} />} label={t("menu.resetLayout")} onChoose={pick(resetLayout)} />
      {projectItems.length > 0 && <div className="tb-sep" role="separator" />}
      {onHome && <MenuButton icon={<ArrowLeft {...ICON} />} label={t("menu.projects")} onChoose={pick(onHome)} />}
      <MenuButton
        icon={<AppWindow {...ICON} />}
        label={t("menu.newWindow")}
        hint={t("menu.newWindowKeys")}
        shortcut="Control+Shift+N"
        onChoose={pick(() => void projectApi.newWindow().catch(quietly("no window opens, which the person sees; the log keeps why")))}
      />
      {lastItems.length > 0 && <div className="tb-sep" role="separator" />}
      {lastItems}
    </div>
  );
}

function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let alive = true;
    const read = () =>
      currentWindow.isMaximized().then((m) => alive && setMaximized(m === true), quietly("the button keeps its last state"));
    read();
    const dispose = listenWithDisposer(currentWindow.onResized(read));
    return () => {
      alive = false;
      dispose();
    };
  }, []);
  return maximized;
}

export function TitleBar({
  title,
  waiting = 0,
  onHome,
  onTechnique,
  onUsage,
  onSettings,
  onAbout,
  onPrefs,
  minimal = false,
  center,
  right,
}: TitleBarProps) {
  const t = useTexts();
  const [menuOpen, setMenuOpen] = useState(false);
  const left = useRef<HTMLDivElement>(null);
  const maximized = useMaximized();

  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (e: PointerEvent) => {
      if (!(e.target instanceof Node && left.current?.contains(e.target))) setMenuOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        setMenuOpen(false);
      }
    };
    document.addEventListener("pointerdown", onPress, true);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [menuOpen]);

  const hasCenter = center !== undefined && center !== null;
  return (
    <header className={"tb" + (hasCenter ? " framed" : "")}>
      <div className="tb-left" ref={left}>
        {!minimal && (
          <IconButton
            className={"icon tb-menu-button" + (menuOpen ? " open" : "")}
            label={t("app.menu")}
            // The tooltip would lie over the menu's first row: none while the menu is open.
            tooltip={!menuOpen}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            data-testid="titlebar-menu"
            onClick={() => setMenuOpen((o) => !o)}
          >
            <MenuIcon size={15} strokeWidth={1.75} />
          </IconButton>
        )}
        {!minimal && menuOpen && (
          <TitleMenu
            close={() => setMenuOpen(false)}
            onHome={onHome}
            onTechnique={onTechnique}
            onUsage={onUsage}
            onSettings={onSettings}
            onAbout={onAbout}
            onPrefs={onPrefs}
          />
        )}
        {!hasCenter && <span className="tb-title">{title}</span>}
        {waiting > 0 && (
          <span className="tb-waiting" title={t(countKey("titleBar.waiting", waiting), { count: waiting })} data-testid="waiting-badge">
            {waiting}
          </span>
        )}
      </div>
      {hasCenter && <div className="tb-center">{center}</div>}
      <div
        className="tb-drag"
        data-testid="drag-region"
        onMouseDown={(e) => {
          if (e.button !== 0) return;
          // The second press of a double-click maximises or restores instead of dragging.
          if (e.detail >= 2)
            currentWindow.toggleMaximize().catch(quietly("the window manager keeps the window as it was, which the person sees"));
          else currentWindow.startDragging().catch(quietly("the window manager keeps the window as it was, which the person sees"));
        }}
      />
      {right !== undefined && right !== null && <div className="tb-right">{right}</div>}
      <div className="tb-window">
        <IconButton
          className="tb-win"
          label={t("app.minimise")}
          data-testid="window-minimise"
          onClick={() => currentWindow.minimize().catch(quietly("the window manager keeps the window as it was, which the person sees"))}
        >
          <Minus size={14} strokeWidth={1.75} />
        </IconButton>
        <IconButton
          className="tb-win"
          label={maximized ? t("app.restore") : t("app.maximise")}
          data-testid="window-maximise"
          onClick={() =>
            currentWindow.toggleMaximize().catch(quietly("the window manager keeps the window as it was, which the person sees"))
          }
        >
          {maximized ? <Copy size={12} strokeWidth={1.75} /> : <Square size={11} strokeWidth={1.75} />}
        </IconButton>
        <IconButton
          className="tb-win close"
          label={t("common.close")}
          data-testid="window-close"
          onClick={() => currentWindow.close().catch(quietly("the window stays open, which the person sees; the log keeps why"))}
        >
          <X size={15} strokeWidth={1.75} />
        </IconButton>
      </div>
    </header>
  );
}
