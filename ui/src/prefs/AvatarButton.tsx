import { ImagePlus } from "lucide-react";
import { Avatar } from "../components/Avatar";
import { IconButton } from "../components/IconButton";
import { useTexts } from "../i18n";
import { avatarStore } from "../stores/avatarStore";
import "./AvatarButton.css";

/** The round picture button of the onboarding and the Preferences: picks through the back end's dialog. */
export function AvatarButton({ size, name }: { size: number; name?: string }) {
  const t = useTexts();
  return (
    <IconButton
      className="pm-avatar-button"
      label={t("onboarding.pickAvatar")}
      data-testid="avatar-pick"
      onClick={() => void avatarStore.pick()}
    >
      <Avatar size={size} name={name} />
      <span className="pm-avatar-badge" aria-hidden="true">
        <ImagePlus size={Math.max(10, Math.round(size * 0.24))} strokeWidth={1.75} />
      </span>
    </IconButton>
  );
}
