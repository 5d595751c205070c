// What the conversation tests read and do on a project's page: its tabs, what a tab shows, a
// message sent from its composer, and the transcript the program saved. `session` answers the
// current WebDriver session, as a test that restarts the program gets a new one.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, waitFor } from "./webdriver.mjs";

export const tab = (id) => `[data-conversation="${id}"]`;

// The saved transcript of conversation `id` in the project folder `dir`, or null while none is.
export function transcriptOf(dir, id) {
  try {
    const dash = [...id].map((c) => (/[A-Za-z0-9]/.test(c) ? c : "-")).join("");
    return JSON.parse(fs.readFileSync(path.join(dir, ".pellow-marsk", "logs", `transcript-${dash}.json`), "utf8"));
  } catch {
    return null;
  }
}

export function conversationPage(session) {
  const text = (css) => session().execute((c) => document.querySelector(c)?.textContent ?? null, css);
  const texts = (css) => session().execute((c) => [...document.querySelectorAll(c)].map((e) => e.textContent), css);
  const exists = (css) => session().execute((c) => !!document.querySelector(c), css);
  const tabsOf = () => session().execute(() => [...document.querySelectorAll("[data-frame] [data-tab-id]")].map((e) => e.getAttribute("data-tab-id")));
  // The messages and answers the user sees in a tab, in order.
  const shown = (id) =>
    session().execute(
      (c) =>
        [...document.querySelectorAll(`${c} .cs-user .cs-user-text, ${c} .cs-agent .pm-md`)].map((e) => [
          e.closest(".cs-user") ? "user" : "agent",
          e.textContent.trim(),
        ]),
      tab(id),
    );
  // A tab that shows its composer and no turn running (a real agent's turn takes longer on a busy
  // machine: the limit only bounds one that never ends).
  const ready = (id, timeout = 180000) =>
    waitFor(
      () =>
        session().execute((c) => {
          const t = document.querySelector(`${c} [data-testid="agent-tab"]`);
          return !!t && !t.querySelector('[data-testid="stop-turn"]') && !!t.querySelector('[data-testid="composer-input"]');
        }, tab(id)),
      { what: `${id} ready`, timeout },
    );

  async function sendIn(id, message) {
    const s = session();
    const css = `${tab(id)} [data-testid="composer-input"]`;
    await waitFor(() => s.find(css), { what: `composer of ${id}` });
    await s.pasteAtEnd(css, message);
    await waitFor(async () => (await text(css)).trim() === message, { what: "message in the composer" });
    await s.chord(KEY.enter);
  }

  // Opens `project` in a window of its own on its conversations, from the launcher's window;
  // answers its first tab.
  async function openWindow(launcher, project) {
    const s = session();
    await s.switchTo(launcher);
    await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), project.id);
    assert.deepEqual(await s.invoke("open_project_in_new_window", { id: project.id, currentLabel: "launcher" }), { value: null });
    await s.switchToLabel(`project:${project.id}`);
    await waitFor(async () => (await tabsOf()).length > 0, { what: "first tab" });
    return (await tabsOf())[0];
  }

  return { text, texts, exists, tabsOf, shown, ready, sendIn, openWindow };
}

// How the page's last answer stands: whether its last words (the marker `mark`) show, whether
// any of it still waits for its Markdown (the plain tail), whether it is inside a conversation
// tab, how far its scroller is from its end, and whether its bottom is in view. Read from its
// last text nodes only: the answer may be megabytes. Null while there is no answer.
export function lastAnswer(s, mark) {
  return s.execute((m) => {
    const all = document.querySelectorAll(".cs-agent");
    const last = all[all.length - 1];
    if (!last) return null;
    const tab = document.querySelector('[data-testid="agent-tab"]');
    let scroller = last.parentElement;
    while (scroller && scroller !== document.body && !(scroller.scrollHeight > scroller.clientHeight && /auto|scroll/.test(getComputedStyle(scroller).overflowY)))
      scroller = scroller.parentElement;
    const walk = document.createTreeWalker(last, NodeFilter.SHOW_TEXT);
    let text = "";
    for (let n = walk.lastChild(), i = 0; n && i < 8 && text.length < 400; n = walk.previousNode(), i++) text = n.data + text;
    const box = last.getBoundingClientRect();
    const view = scroller?.getBoundingClientRect();
    return {
      end: text.includes(m),
      waiting: !!last.querySelector(".cs-md-tail"),
      inTab: !!tab && tab.contains(last),
      fromEnd: scroller ? Math.round(scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight) : -1,
      seen: !!view && box.bottom <= view.bottom + 2 && box.bottom >= view.top,
    };
  }, mark);
}
