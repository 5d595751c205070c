/** Gives a scroller the sizes jsdom never lays out: 200 px of view over `height` px of content
 * (1000 at first), the scroll clamped to them. The test changes `height` and reads `top`. */
export function sized(el: HTMLElement): { height: number; top: number } {
  const box = { height: 1000, top: 0 };
  Object.defineProperty(el, "scrollHeight", { get: () => box.height });
  Object.defineProperty(el, "clientHeight", { get: () => 200 });
  Object.defineProperty(el, "scrollTop", {
    get: () => box.top,
    set: (v: number) => {
      box.top = Math.max(0, Math.min(v, box.height - 200));
    },
  });
  return box;
}
