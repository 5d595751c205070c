import { barWidth } from "./format";

/** A bar filled to a percentage (kept within 0–100): a limit's use, or a share of the cost. A `warn` class above it colours the fill. */
export function LimitBar({ percent }: { percent: number }) {
  return (
    <span className="qt-bar">
      <span className="qt-fill" style={{ width: barWidth(percent) }} />
    </span>
  );
}
