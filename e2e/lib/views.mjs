// The two views of a conversation for tests that run one case in each: a tab of the conversations
// mode, and the board mode's main conversation. Each view opens a project in a window of its own
// from the launcher's window and answers the conversation it shows; its `scope` is the CSS that
// holds that conversation on the page. `session` answers the current WebDriver session.
import assert from "node:assert/strict";
import { KEY, waitFor } from "./webdriver.mjs";
import { conversationPage, tab } from "./conversations.mjs";
import { showConversation } from "./program.mjs";

const MAIN = '[data-testid="main-conversation"]';

export function conversationViews(session) {
  const page = conversationPage(session);
  // The messages and answers shown in `scope`, in order.
  const shownIn = (scope) =>
    session().execute(
      (c) =>
        [...document.querySelectorAll(`${c} .cs-user .cs-user-text, ${c} .cs-agent .pm-md`)].map((e) => [
          e.closest(".cs-user") ? "user" : "agent",
          e.textContent.trim(),
        ]),
      scope,
    );
  const inWindow = async (launcher, project, mode) => {
    const s = session();
    await s.switchTo(launcher);
    await s.execute((id, m) => localStorage.setItem(`mode:${id}`, m), project.id, mode);
    assert.deepEqual(await s.invoke("open_project_in_new_window", { id: project.id, currentLabel: "launcher" }), { value: null });
    await s.switchToLabel(`project:${project.id}`);
  };

  const tabView = {
    name: "a tab",
    async open(launcher, project) {
      await inWindow(launcher, project, "conversations");
      await waitFor(async () => (await page.tabsOf()).length > 0, { what: "first tab" });
      this.id = (await page.tabsOf())[0];
      return this.id;
    },
    scope() {
      return tab(this.id);
    },
    // The page loaded again in the same window: its tabs come back.
    reloaded() {
      return waitFor(() => page.exists(`${tab(this.id)} [data-testid="agent-tab"]`), { what: "the tab after the reload" });
    },
    ready(timeout) {
      return page.ready(this.id, timeout);
    },
    send(message) {
      return page.sendIn(this.id, message);
    },
  };

  const boardView = {
    name: "the board's main conversation",
    id: "main",
    async open(launcher, project) {
      await inWindow(launcher, project, "board");
      await showConversation(session());
      return "main";
    },
    scope() {
      return MAIN;
    },
    // The page loaded again in the same window: it opens on the board, and the conversation is shown.
    async reloaded() {
      await waitFor(() => session().execute(() => !!document.querySelector(".ws-footer")), { what: "the board after the reload" });
      await showConversation(session());
    },
    ready(timeout = 180000) {
      return waitFor(
        () =>
          session().execute(
            (c) => !!document.querySelector(`${c} [data-testid="conversation-input"]`) && document.querySelector(`${c} [data-testid="status-text"]`)?.textContent === "ready",
            MAIN,
          ),
        { what: "main conversation ready", timeout },
      );
    },
    async send(message) {
      const s = session();
      const css = `${MAIN} [data-testid="conversation-input"]`;
      await s.execute(
        (c, t) => {
          const el = document.querySelector(c);
          Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, t);
          el.dispatchEvent(new Event("input", { bubbles: true }));
        },
        css,
        message,
      );
      await waitFor(() => s.execute((c) => document.querySelector(c).value, css).then((v) => v === message), { what: "message in the box" });
      await s.type(css, KEY.enter);
    },
  };

  return {
    views: [tabView, boardView],
    shown: (view) => shownIn(view.scope()),
    texts: (view, css) => page.texts(`${view.scope()} ${css}`),
    exists: (view, css) => page.exists(`${view.scope()} ${css}`),
    text: (view, css) => page.text(`${view.scope()} ${css}`),
  };
}
