import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { currentWindowLabel } from "../bridge";
import { hasChosenLanguage, useLanguage } from "../i18n";
import { projectApi, type Project } from "../lib/api";
import { prefsApi } from "../stores/api";
import { usePrefs } from "../stores/prefsStore";
import { currentWindow } from "../window/api";
import { Crash } from "./Crash";
import { ModeSwitch } from "./ModeSwitch";
import { TitleBar } from "./TitleBar";
import {
  PRODUCT,
  isNewWindowKey,
  rewriteAddress,
  routeFrom,
  storeMode,
  storedMode,
  windowTitle,
  type Mode,
  type WindowRoute,
} from "../window/route";
import { preloadViews, views } from "./slots";
import "./Shell.css";
import { quietly } from "../quietly";

type Dialog = "technique" | "usage" | "settings" | "about" | "prefs";

const STIRS = ["pointermove", "pointerdown", "keydown", "wheel"] as const;

/** Ctrl+Shift+N anywhere in the window, taken before any field sees it. */
export function useNewWindowShortcut(): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isNewWindowKey(e)) return;
      e.preventDefault();
      e.stopPropagation();
      projectApi.newWindow().catch(quietly("no window opens, which the person sees; the log keeps why"));
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
}

// Until the user has a name, a window other than a preview shows only the onboarding card.
function OnboardingGate({ active, title, children }: { active: boolean; title: string; children: ReactNode }) {
  const { map, ready } = usePrefs();
  const Onboarding = views.Onboarding;
  if (!active || !Onboarding || !ready || map.personName) return <>{children}</>;
  return (
    <div className="shell">
      <TitleBar title={title} minimal />
      <main className="shell-body">
        <Onboarding />
      </main>
    </div>
  );
}

export function Shell() {
  const [route, setRoute] = useState<WindowRoute>(() => routeFrom(currentWindowLabel(), location.search));
  const [title, setTitle] = useState(() => (route.kind === "preview" ? route.title : PRODUCT));
  const [waiting, setWaiting] = useState(0);
  const [dialog, setDialog] = useState<Record<Dialog, boolean>>({
    technique: false,
    usage: false,
    settings: false,
    about: false,
    prefs: false,
  });
  const projectId = route.kind === "project" ? route.projectId : null;
  const [modeState, setModeState] = useState<{ projectId: string | null; mode: Mode }>(() => ({
    projectId,
    mode: projectId ? storedMode(projectId) : "conversations",
  }));
  // The mode is re-read whenever the shown project changes.
  const mode = modeState.projectId === projectId ? modeState.mode : projectId ? storedMode(projectId) : modeState.mode;
  useEffect(() => {
    if (modeState.projectId !== projectId) setModeState({ projectId, mode });
  }, [projectId, mode, modeState.projectId]);

  useNewWindowShortcut();

  // The views left out of the first load are fetched when the user first stirs (after the first
  // paint by then), so that a project opens without waiting for its code while a launcher left
  // alone does not hold it. Other windows need them at once.
  const startRoute = useRef(route.kind);
  useEffect(() => {
    if (startRoute.current !== "launcher") {
      preloadViews();
      return;
    }
    const stir = () => {
      for (const type of STIRS) window.removeEventListener(type, stir, true);
      preloadViews();
    };
    for (const type of STIRS) window.addEventListener(type, stir, true);
    return () => {
      for (const type of STIRS) window.removeEventListener(type, stir, true);
    };
  }, []);

  // A launcher keeps the title the back end gave it (the same text, in the stored language)
  // until the page switches the view or the language; a preview window's title belongs to the
  // back end.
  const ownsTitle = useRef(false);
  const language = useLanguage();
  const startLanguage = useRef(language);
  if (language !== startLanguage.current) ownsTitle.current = true;
  // The back end titles new launchers before their page runs: it reads the user's choice from
  // the preferences (without one, it goes by the locale, as the page does).
  const prefs = usePrefs();
  const toldLanguage = useRef<string | null>(null);
  useEffect(() => {
    if (route.kind === "preview" || !prefs.ready || prefs.map.language === language || !hasChosenLanguage()) return;
    if (toldLanguage.current === language) return; // once per choice, whatever the write answers
    toldLanguage.current = language;
    prefsApi.write("language", language).catch(quietly("the language is kept in this page's storage, and told again at the next choice"));
  }, [route.kind, prefs.ready, prefs.map.language, language]);
  useEffect(() => {
    if (route.kind === "preview" || !ownsTitle.current) return;
    currentWindow.setTitle(windowTitle(title, waiting)).catch(quietly("a title is cosmetic; the next change sets it again"));
  }, [route.kind, title, waiting, language]);

  const open = (d: Dialog) => () => setDialog((s) => ({ ...s, [d]: true }));
  const closer = (d: Dialog) => () => setDialog((s) => ({ ...s, [d]: false }));

  const openProject = useCallback((project: Project) => {
    ownsTitle.current = true;
    setRoute({ kind: "project", projectId: project.id });
    rewriteAddress(project.id);
    setTitle(project.name);
  }, []);

  const goHome = useCallback(() => {
    ownsTitle.current = true;
    setRoute({ kind: "launcher" });
    rewriteAddress(null);
    setWaiting(0);
    setTitle(PRODUCT);
    projectApi.releaseProject().catch(quietly("the project is let go with the window at the latest"));
  }, []);

  const onLoaded = useCallback((name: string) => {
    ownsTitle.current = true;
    setTitle(name);
  }, []);

  const onMode = useCallback(
    (next: Mode) => {
      setModeState({ projectId, mode: next });
      if (projectId) storeMode(projectId, next);
    },
    [projectId],
  );

  const isProject = route.kind === "project";
  const isPreview = route.kind === "preview";
  const { Launcher, Workspace, Preview, PreviewTabs, UpdateToast, About, Preferences, Technique, Consumption, ProjectSettings } = views;

  const body = useMemo(() => {
    if (route.kind === "preview") return <Preview target={route.target} title={route.title} projectId={route.projectId} />;
    if (route.kind === "project") return <Workspace projectId={route.projectId} mode={mode} onLoaded={onLoaded} onWaiting={setWaiting} />;
    return <Launcher onOpen={openProject} />;
  }, [route, mode, onLoaded, openProject, Preview, Workspace, Launcher]);

  // The boundary is new for each shown project or kind, so a crash does not stay over the next view.
  const boundaryKey = route.kind === "project" ? `project:${route.projectId}` : route.kind;

  return (
    <OnboardingGate active={!isPreview} title={title}>
      <div className="shell">
        <TitleBar
          title={title}
          waiting={isProject ? waiting : 0}
          onHome={isProject ? goHome : undefined}
          onTechnique={isProject && Technique ? open("technique") : undefined}
          onUsage={isProject && Consumption ? open("usage") : undefined}
          onSettings={isProject && ProjectSettings ? open("settings") : undefined}
          onAbout={!isPreview && About ? open("about") : undefined}
          onPrefs={!isPreview && Preferences ? open("prefs") : undefined}
          minimal={isPreview}
          center={isPreview && PreviewTabs ? <PreviewTabs projectId={route.projectId} /> : undefined}
          right={isProject ? <ModeSwitch mode={mode} onChange={onMode} /> : undefined}
        />
        {!isPreview && UpdateToast && <UpdateToast />}
        {!isPreview && About && dialog.about && <About onClose={closer("about")} />}
        {!isPreview && Preferences && dialog.prefs && <Preferences onClose={closer("prefs")} />}
        {projectId && Technique && dialog.technique && <Technique projectId={projectId} onClose={closer("technique")} />}
        {projectId && Consumption && dialog.usage && <Consumption projectId={projectId} onClose={closer("usage")} />}
        {projectId && ProjectSettings && dialog.settings && <ProjectSettings projectId={projectId} onClose={closer("settings")} />}
        <main className="shell-body">
          <Crash key={boundaryKey} onReset={isProject ? goHome : undefined}>
            {body}
          </Crash>
        </main>
      </div>
    </OnboardingGate>
  );
}
