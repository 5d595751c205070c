import "./Logo.css";

/** The product mark: two overlapping rounded squares in the text and accent tones. */
export function Logo({ size = 40 }: { size?: number }) {
  return (
    <svg className="pm-logo" width={size} height={size} viewBox="0 0 40 40" aria-hidden="true">
      <rect className="pm-logo-back" x="4" y="4" width="22" height="22" rx="6" />
      <rect className="pm-logo-front" x="14" y="14" width="22" height="22" rx="6" />
    </svg>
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
