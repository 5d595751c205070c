import { afterEach, beforeEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { startPage } from "../pageState";

// findBy… and waitFor give up after 1 s by default: on a machine busy with other work a render
// can take longer. The limit only bounds a fault; a passing test never waits for it.
configure({ asyncUtilTimeout: 15000 });

// Each case is a page of its own: what the modules kept for the last one is gone.
beforeEach(() => startPage());

afterEach(() => {
  cleanup();
  localStorage.clear();
});
