import "./Segments.css";

/** A small segmented choice; the current segment is checked. */
export function Segments<T extends string>({
  value,
  options,
  onPick,
  label,
  testId,
}: {
  value: T;
  options: ReadonlyArray<{ value: T; name: string }>;
  onPick: (value: T) => void;
  label: string;
  testId?: string;
}) {
  return (
    <div className="pm-segments" role="radiogroup" aria-label={label} data-testid={testId}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          className={"pm-segment" + (o.value === value ? " current" : "")}
          onClick={() => onPick(o.value)}
        >
          {o.name}
        </button>
      ))}
    </div>
  );
}
