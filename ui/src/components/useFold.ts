// A panel's folded state, kept in local storage under fold:<name> ("1" open, "0" folded).
import { useCallback, useEffect, useState } from "react";

function readFold(name: string): boolean {
  try {
    return localStorage.getItem(`fold:${name}`) !== "0";
  } catch {
    return true;
  }
}

export function useFold(name: string): [boolean, () => void] {
  const [open, setOpen] = useState(() => readFold(name));
  useEffect(() => setOpen(readFold(name)), [name]);
  const toggle = useCallback(() => {
    setOpen((was) => {
      const next = !was;
      try {
        localStorage.setItem(`fold:${name}`, next ? "1" : "0");
      } catch {
        // kept for this page only
      }
      return next;
    });
  }, [name]);
  return [open, toggle];
}
