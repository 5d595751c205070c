// The first start's card fits the launcher's window (860 × 660) and a window of a 800 × 600 screen
// in each language, both of its steps, with a tool missing and no sign-in: nothing to scroll to.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

const fits = () => {
  const onb = document.querySelector(".onb");
  const card = document.querySelector(".onb-card");
  if (!onb || !card) return null;
  const box = card.getBoundingClientRect();
  const room = onb.getBoundingClientRect();
  return {
    scroll: onb.scrollHeight - onb.clientHeight,
    card: Math.round(box.height),
    room: Math.round(room.height),
    top: box.top - room.top,
    bottom: room.bottom - box.bottom,
  };
};

const SIZES = [null, [800, 600]];

for (const [locale, size] of ["en", "fr"].flatMap((l) => SIZES.map((z) => [l, z]))) {
  test(`the first start's card fits the ${size ? size.join(" × ") : "launcher's"} window in ${locale}`, async () => {
    // The agent's program missing: its row shows the longer text.
    const env = makeEnv({ CLAUDE_CODE_EXECUTABLE: "/nonexistent/claude" });
    delete env.vars.ANTHROPIC_API_KEY;
    const run = await startProgram(env, { ready: () => !!document.querySelector(".onb-card") });
    try {
      if (size) {
        const [width, height] = size;
        await run.s.cmd("POST", "/window/rect", { width, height });
        await waitFor(() => run.s.execute((w, h) => innerWidth === w && innerHeight === h, width, height), { what: `a ${width} × ${height} window` });
      }
      // The mark goes with the old page: the rows waited for are the reloaded page's.
      await run.s.execute((l) => {
        window.__old = true;
        localStorage.setItem("locale", l);
        location.reload();
      }, locale);
      await waitFor(
        () =>
          run.s.execute(
            (l) => !window.__old && document.documentElement.lang === l && document.querySelectorAll(".onb-tool").length === 3,
            locale,
          ),
        { what: `tool rows in ${locale}` },
      );
      await eventually(async () => {
        const checks = await run.s.execute(fits);
        assert.ok(checks && checks.scroll <= 0 && checks.top >= 0 && checks.bottom >= 0, `the checks' card: ${JSON.stringify(checks)}`);
      });
      await run.s.click(".onb-actions .btn.primary");
      await waitFor(() => run.s.execute(() => !!document.querySelector(".onb-name")), { what: "the name step" });
      await eventually(async () => {
        const you = await run.s.execute(fits);
        assert.ok(you && you.scroll <= 0 && you.top >= 0 && you.bottom >= 0, `the name step's card: ${JSON.stringify(you)}`);
      });
    } finally {
      await run.stop();
      env.cleanup();
    }
  });
}
