// The views that the frame mounts. Each view's own module replaces its entry here when it
// lands; an entry left null gives no menu item, no dialog and no gate in the frame.
import type { ComponentType } from "react";
import { Workspace } from "../board/Workspace";
import { Launcher, type LauncherProps } from "../launcher/Launcher";
import { Onboarding } from "../prefs/Onboarding";
import { Preview } from "../preview/Preview";
import { PreviewTabs } from "../preview/PreviewTabs";
import "../preview/annotation/parts";
import { Preferences } from "../prefs/Preferences";
import { About } from "../settings/About";
import { ProjectSettings } from "../settings/ProjectSettings";
import { Technique } from "../settings/Technique";
import { UpdateToast } from "../settings/UpdateToast";
import { Consumption } from "../usage/Consumption";
import type { Mode } from "./route";

export interface WorkspaceProps {
  projectId: string;
  mode: Mode;
  onLoaded: (name: string) => void;
  onWaiting: (count: number) => void;
}

export interface PreviewProps {
  target: string;
  title: string;
  projectId: string;
}

export interface DialogProps {
  onClose: () => void;
}

export interface ProjectDialogProps extends DialogProps {
  projectId: string;
}

export const views: {
  Launcher: ComponentType<LauncherProps>;
  Workspace: ComponentType<WorkspaceProps>;
  Preview: ComponentType<PreviewProps>;
  PreviewTabs: ComponentType<{ projectId: string }> | null;
  Onboarding: ComponentType | null;
  UpdateToast: ComponentType | null;
  About: ComponentType<DialogProps> | null;
  Preferences: ComponentType<DialogProps> | null;
  Technique: ComponentType<ProjectDialogProps> | null;
  Consumption: ComponentType<ProjectDialogProps> | null;
  ProjectSettings: ComponentType<ProjectDialogProps> | null;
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
