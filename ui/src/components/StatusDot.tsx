import "./StatusDot.css";

export type Status = "on" | "err" | "wait" | "off" | (string & {});

function kindOf(status: Status): "on" | "err" | "wait" | "off" {
  return status === "on" || status === "err" || status === "wait" ? (status as "on" | "err" | "wait") : "off";
}

export function StatusDot({ status, size = 7 }: { status: Status; size?: number }) {
  const kind = kindOf(status);
  return <span className={`pm-dot status-${kind}`} data-status={kind} style={{ width: size, height: size }} />;
}
