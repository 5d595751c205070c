// The views that the frame mounts. Each view's own module replaces its entry here when it
// lands; an entry left null gives no menu item, no dialog and no gate in the frame. A view owns
// its props: they are imported from it (as types only for the views fetched later).
import { lazy, Suspense, type ComponentType } from "react";
import { Launcher, type LauncherProps } from "../launcher/Launcher";
import { Onboarding } from "../prefs/Onboarding";
import { Preferences, type PreferencesProps } from "../prefs/Preferences";
import type { PreviewProps } from "../preview/Preview";
import type { PreviewTabsProps } from "../preview/PreviewTabs";
import { About, type AboutProps } from "../settings/About";
import type { ProjectSettingsProps } from "../settings/ProjectSettings";
import type { TechniqueProps } from "../settings/Technique";
import { UpdateToast } from "../settings/UpdateToast";
import type { ConsumptionProps } from "../usage/Consumption";
import type { WorkspaceProps } from "../workspace/Workspace";
import { quietly } from "../quietly";

// Only the launcher's code is read before the first paint: the project views come in files of
// their own, fetched when the user first stirs (`preloadViews`) or when first shown.
function deferred<P extends object>(load: () => Promise<ComponentType<P>>) {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const preload = () =>
    (pending ??= load().then(
      (view) => (loaded = view),
      (e) => {
        pending = null; // a later showing asks again
        throw e;
      },
    ));
  const Lazy = lazy(() => preload().then((view) => ({ default: view })));
  // Once fetched, the view draws at once instead of suspending for a turn; until then it draws
  // nothing in its place.
  const View = (props: P) => {
    const Loaded = loaded;
    return Loaded ? (
      <Loaded {...props} />
    ) : (
      <Suspense fallback={null}>
        <Lazy {...props} />
      </Suspense>
    );
  };
  return { View, preload };
}

const workspace = deferred(() => import("../workspace/Workspace").then((m) => m.Workspace));
const projectSettings = deferred(() => import("../settings/ProjectSettings").then((m) => m.ProjectSettings));
const technique = deferred(() => import("../settings/Technique").then((m) => m.Technique));
const consumption = deferred(() => import("../usage/Consumption").then((m) => m.Consumption));
// The preview window's parts (annotation and captures) register themselves where it draws them.
const loadPreviewParts = () => import("../preview/annotation/parts");
const preview = deferred(() => Promise.all([loadPreviewParts(), import("../preview/Preview")]).then(([, m]) => m.Preview));
const previewTabs = deferred(() => Promise.all([loadPreviewParts(), import("../preview/PreviewTabs")]).then(([, m]) => m.PreviewTabs));

/** Starts fetching the views left out of the first load; a failure shows when the view does. */
export function preloadViews(): void {
  for (const d of [workspace, projectSettings, technique, consumption, preview, previewTabs])
    d.preload().catch(quietly("a failure shows when the view does"));
}

const Workspace = workspace.View;
const ProjectSettings = projectSettings.View;
const Technique = technique.View;
const Consumption = consumption.View;
const Preview = preview.View;
const PreviewTabs = previewTabs.View;

export const views: {
  Launcher: ComponentType<LauncherProps>;
  Workspace: ComponentType<WorkspaceProps>;
  Preview: ComponentType<PreviewProps>;
  PreviewTabs: ComponentType<PreviewTabsProps> | null;
  Onboarding: ComponentType | null;
  UpdateToast: ComponentType | null;
  About: ComponentType<AboutProps> | null;
  Preferences: ComponentType<PreferencesProps> | null;
  Technique: ComponentType<TechniqueProps> | null;
  Consumption: ComponentType<ConsumptionProps> | null;
  ProjectSettings: ComponentType<ProjectSettingsProps> | null;
} = {
  Launcher,
  Workspace,
  Preview,
  PreviewTabs,
  Onboarding,
  UpdateToast,
  About,
  Preferences,
  Technique,
  Consumption,
  ProjectSettings,
};
