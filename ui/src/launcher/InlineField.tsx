import { useEffect, useRef, useState } from "react";
import { TextField } from "../components/TextField";

/**
 * A name edited in place: focused with all of it selected; Enter or leaving the field ends the
 * edit with the text, Escape with null. The edit ends once, whatever follows Enter (the blur).
 */
export function InlineField({
  name,
  className,
  testId,
  onEnd,
}: {
  name: string;
  className: string;
  testId?: string;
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
      label={name}
      data-testid={testId}
      onText={setText}
      onClick={(e) => e.stopPropagation()}
      onBlur={() => end(text)}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter" && !e.nativeEvent.isComposing) end(text);
        else if (e.key === "Escape") end(null);
      }}
    />
  );
}
