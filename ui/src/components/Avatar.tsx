import { memo, type CSSProperties } from "react";
import { initials, nameHue } from "../lib/initials";
import { useAvatar } from "../stores/avatarStore";
import { usePrefs } from "../stores/prefsStore";
import "./Avatar.css";

/**
 * The user's picture, or the monogram of their name on colours of the name's hue.
 * `name` stands in for `personName` where the name is still being typed (onboarding).
 */
export const Avatar = memo(function Avatar({ size = 22, name }: { size?: number; name?: string }) {
  const picture = useAvatar();
  const { map } = usePrefs();
  const who = (name ?? map.personName ?? "").trim();
  const box: CSSProperties = { width: size, height: size };
  if (picture === undefined) return <span className="pm-avatar pending" style={box} data-testid="avatar" aria-hidden="true" />;
  if (picture) {
    return (
      <span className="pm-avatar" style={box} data-testid="avatar">
        <img className="pm-avatar-img" src={picture} alt="" draggable={false} />
      </span>
    );
  }
  const style = { ...box, fontSize: Math.round(size * 0.42), "--hue": nameHue(who) } as CSSProperties;
  return (
    <span className="pm-avatar monogram" style={style} data-testid="avatar" aria-hidden="true">
      {initials(who)}
    </span>
  );
});
