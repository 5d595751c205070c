// The tab's stream scrolling: the conversation's end followed as in every view of one, and which
// request the top of the view belongs to (the marker), with jumps to a section.
import { useLayoutEffect, useRef, useState } from "react";
import { useFollowEnd } from "../views/useFollowEnd";

const MARK_PX = 2;
const JUMP_PX = 10;

export function useTabScroll(visible: boolean, changes: unknown[]) {
  const end = useFollowEnd(visible, changes, () => placeMarker());
  const { scroller, content, stick, offset } = end;
  const [marker, setMarker] = useState<string | null>(null);
  /** The section a jump just placed, until the next scroll: the marker's band it shows or hides
   * places it again rather than keeping what was on the screen. */
  const jumped = useRef<HTMLElement | null>(null);

  const sectionsOf = () => [...(scroller.current?.querySelectorAll<HTMLElement>("section.cs-section") ?? [])];

  const placeMarker = () => {
    const area = scroller.current;
    if (!area) return;
    const y = area.getBoundingClientRect().top + MARK_PX;
    let ask: string | null = null;
    for (const s of sectionsOf()) {
      const r = s.getBoundingClientRect();
      if (r.top <= y && r.bottom > y) {
        ask = s.dataset.ask ?? null;
        break;
      }
    }
    setMarker(ask);
  };

  const onScroll = () => {
    jumped.current = null;
    end.onScroll();
  };

  const jumpTo = (section: HTMLElement | undefined) => {
    const area = scroller.current;
    if (!area || !section) return;
    stick.current = false;
    area.scrollTop += section.getBoundingClientRect().top - area.getBoundingClientRect().top - JUMP_PX;
    offset.current = area.scrollTop;
    jumped.current = section;
    placeMarker();
  };

  const backToAsk = () => {
    const area = scroller.current;
    if (!area) return;
    const y = area.getBoundingClientRect().top + MARK_PX;
    jumpTo(
      sectionsOf().find((s) => {
        const r = s.getBoundingClientRect();
        return r.top <= y && r.bottom > y;
      }),
    );
  };

  // The marker takes its own band above the stream rather than covering the line under it: as it
  // comes or goes the stream's top moves by its height, and the scroll follows so that what was
  // read stays where it was.
  const markerEl = useRef<HTMLButtonElement>(null);
  const band = useRef(0);
  const marked = marker !== null;
  useLayoutEffect(() => {
    const area = scroller.current;
    const el = markerEl.current;
    const css = el && marked ? getComputedStyle(el) : null;
    const h =
      el && css ? el.getBoundingClientRect().height + (parseFloat(css.marginTop) || 0) + (parseFloat(css.marginBottom) || 0) : band.current;
    band.current = marked ? h : 0;
    if (!area || !h || stick.current) return;
    const section = jumped.current;
    jumped.current = null;
    // A jump places its section against the stream's top wherever that top now is.
    if (section) area.scrollTop += section.getBoundingClientRect().top - area.getBoundingClientRect().top - JUMP_PX;
    else area.scrollTop += marked ? h : -h;
    offset.current = area.scrollTop;
    // The scroller, its sticking and its offset are refs of the end's follower.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [marked]);

  return { scroller, content, marker, markerEl, onScroll, jumpTo, backToAsk, sectionsOf, follow: end.follow };
}
