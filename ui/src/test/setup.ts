import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// findBy… and waitFor give up after 1 s by default: on a machine busy with other work a render
// can take longer. The limit only bounds a fault; a passing test never waits for it.
configure({ asyncUtilTimeout: 15000 });

afterEach(() => {
  cleanup();
  localStorage.clear();
});
