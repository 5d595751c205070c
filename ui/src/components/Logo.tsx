import icon from "../../../config/desktop/icon.svg?raw";
import "./Logo.css";

// The drawing alone, without the file's XML declaration and comment.
const markSvg = icon.slice(icon.indexOf("<svg"));

/** The program's mark: two overlapping rounded cards on a plate. */
export function Logo({ size = 40 }: { size?: number }) {
  // The same file the desktop icon is made from: one drawing for the window and the desktop.
  return (
    <span className="pm-logo" style={{ width: size, height: size }} aria-hidden="true" dangerouslySetInnerHTML={{ __html: markSvg }} />
  );
}

/** The logo above the word mark, as the launcher and the onboarding card show it. */
export function Brand() {
  return (
    <div className="pm-brand">
      <Logo />
      <span className="pm-wordmark">Pellow Marsk</span>
    </div>
  );
}
