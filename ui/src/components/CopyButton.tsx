import { useEffect, useRef, useState } from "react";
import { Check, Copy } from "lucide-react";
import { useTexts } from "../i18n";
import { IconButton } from "./IconButton";
import "./CopyButton.css";
import { quietly } from "../quietly";

export function CopyButton({ text, className, title }: { text: string; className?: string; title?: string }) {
  const t = useTexts();
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const label = copied ? t("common.copied") : (title ?? t("common.copy"));
  return (
    <IconButton
      className={"pm-copy" + (copied ? " copied" : "") + (className ? ` ${className}` : "")}
      label={label}
      onClick={(e) => {
        e.preventDefault();
        e.stopPropagation();
        const write = navigator.clipboard?.writeText(text);
        if (!write) return;
        write.then(() => {
          setCopied(true);
          window.clearTimeout(timer.current);
          timer.current = window.setTimeout(() => setCopied(false), 1400);
        }, quietly("the button shows no tick, so nothing looks copied"));
      }}
    >
      {copied ? <Check size={13} strokeWidth={1.75} /> : <Copy size={13} strokeWidth={1.75} />}
    </IconButton>
  );
}
