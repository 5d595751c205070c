import { Bug, CircleCheck, CircleDot, Clock, MessageCircleQuestionMark, Sparkles, TriangleAlert, Wrench } from "lucide-react";
import { stateInfo } from "../tasks/model";

const STATE_ICONS = {
  clock: Clock,
  "circle-dot": CircleDot,
  "triangle-alert": TriangleAlert,
  "circle-check": CircleCheck,
  "message-circle-question": MessageCircleQuestionMark,
};

export function StateIcon({ state, size = 12 }: { state: string; size?: number }) {
  const Icon = STATE_ICONS[stateInfo(state).icon];
  return <Icon size={size} strokeWidth={1.9} aria-hidden />;
}

export const NATURES = ["bug", "feature", "chore"] as const;
const NATURE_ICONS = { bug: Bug, feature: Sparkles, chore: Wrench };

export function NatureIcon({ nature, size = 12 }: { nature: string; size?: number }) {
  const Icon = NATURE_ICONS[nature as keyof typeof NATURE_ICONS];
  return Icon ? <Icon size={size} strokeWidth={1.9} aria-hidden /> : null;
}
