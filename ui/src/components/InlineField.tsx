import { useEffect, useRef, useState } from "react";
import { TextField } from "./TextField";

/**
 * A name edited in place: focused with all of it selected; Enter or leaving the field ends the
 * edit with the text, Escape with null. The edit ends once, whatever follows Enter (the blur).
 * Keys, clicks and presses stay in the field: it sits in a row, a tab or a card that has its own.
 */
export function InlineField({
  name,
  className,
  testId,
  placeholder,
  onText,
  onEnd,
}: {
  name: string;
  className: string;
  testId?: string;
  placeholder?: string;
  /** The text after each change, while the edit lasts. */
  onText?: (text: string) => void;
  onEnd: (text: string | null) => void;
}) {
  const ref = useRef<HTMLInputElement>(null);
  const [text, setText] = useState(name);
  const ended = useRef(false);
  const end = (value: string | null) => {
    if (ended.current) return;
    ended.current = true;
    onEnd(value);
  };
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  return (
    <TextField
      ref={ref}
      className={className}
      value={text}
      label={name || (placeholder ?? "")}
      placeholder={placeholder}
      data-testid={testId}
      onText={(value) => {
        setText(value);
        onText?.(value);
      }}
      onClick={(e) => e.stopPropagation()}
      onPointerDown={(e) => e.stopPropagation()}
      onBlur={() => end(text)}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter" && !e.nativeEvent.isComposing) end(text);
        else if (e.key === "Escape") end(null);
      }}
    />
  );
}
