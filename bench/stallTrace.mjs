// What a stall of the page was made of, for `bench/run.sh giant` with PM_BENCH_TRACE=layout: the
// page's own marks (pm:parse, pm:commit, pm:layout) that fell in it, the frames that began in it,
// and WebKit's layout of each change to the page, timed by forcing it at once (a mutation
// observer reads the layout after each batch of changes: the same layout, only earlier, so the
// stalls keep their length), with the characters the change added, by the class of the nodes
// that brought them, and its kind ("add" or "other", which `bench/run.sh stream` prints).
// PM_BENCH_TRACE_CSS adds a style sheet to the page first (through
// the style sheets script adopts, which the page's policy allows), to try the answer's drawing
// hidden or changed: ".cs-agent .cs-md { display: none }" takes its layout away.

/** In the page, before a chunk is sent: starts recording (again). */
export const traceStart = (css) => {
  const w = window;
  w.__pmMarks = true;
  performance.clearMeasures();
  if (css && !w.__traceCss) {
    w.__traceCss = true;
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  }
  w.__trace = { frames: [], layouts: [] };
  if (w.__traceOn) return;
  w.__traceOn = true;
  const frame = (t) => {
    w.__trace.frames.push(t);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  new MutationObserver((list) => {
    // What the change was: "add" when it only added nodes, each as the last child of its parent
    // (text at a paragraph's end), "other" when it also removed nodes, changed a text or added
    // before a sibling.
    const other = list.some((r) => r.type === "characterData" || r.removedNodes.length || [...r.addedNodes].some((n) => n.nextSibling));
    // What the change added: its characters, and the class of the element that took most.
    let chars = 0;
    let most = 0;
    let where = "";
    const kinds = {};
    for (const m of list) {
      let n = 0;
      for (const a of m.addedNodes) {
        const k = a.length ?? a.textContent?.length ?? 0;
        n += k;
        const name = (a.className || a.nodeName || "").toString().split(" ")[0];
        if (k) kinds[name] = (kinds[name] ?? 0) + k;
      }
      chars += n;
      if (n > most) {
        most = n;
        where = (m.target.className || m.target.nodeName || "").toString().split(" ")[0];
      }
    }
    where += `: ${Object.entries(kinds)
      .map(([k, n]) => `${k} ${(n / 1024).toFixed(0)}`)
      .join(", ")}`;
    const t0 = performance.now();
    void document.body.offsetHeight;
    w.__trace.layouts.push([t0, performance.now() - t0, chars, where, other ? "other" : "add"]);
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
};

/** In the page: what was recorded, with the marks, in the page's time. */
export const traceRead = () => ({
  ...window.__trace,
  marks: performance
    .getEntriesByType("measure")
    .filter((m) => m.name.startsWith("pm:"))
    .map((m) => [m.name, m.startTime, m.duration]),
});

/** One line per stall ([gap, end] in the page's time, ms): what fell in it. */
export function traceLines(trace, stalls, origin, t0) {
  return stalls.map(([gap, end]) => {
    const start = end - gap;
    const within = (at, d = 0) => at + d > start && at < end;
    const sums = {};
    for (const [name, at, d] of trace.marks) if (within(at, d)) sums[name] = (sums[name] ?? 0) + d;
    const frames = trace.frames.filter((t) => within(t)).map((t) => `+${(t - start).toFixed(0)}`);
    const layouts = trace.layouts
      .filter(([at, d]) => within(at, d) && d >= 1)
      .map(([at, d, chars, where]) => `${d.toFixed(0)}@+${(at - start).toFixed(0)}${chars ? ` (${(chars / 1024).toFixed(0)} KB in ${where})` : ""}`);
    const marks = Object.entries(sums).map(([name, d]) => `${name} ${d.toFixed(0)}`);
    return (
      `  stall ${gap.toFixed(0)} ms ending at ${((origin + end - t0) / 1000).toFixed(2)} s: ` +
      `marks ${marks.join(", ") || "none"}; layouts ${layouts.join(" ") || "none"}; frames ${frames.join(" ") || "none"}`
    );
  });
}
