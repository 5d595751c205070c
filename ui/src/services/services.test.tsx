import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { setLanguage } from "../i18n";
import type { Service, ServiceStatus } from "./api";
import { LogLine } from "./LogLines";
import { readLine } from "./ansi";
import { newId, rowState, slugify, tabInEffect } from "./model";
import { ServiceEdit } from "./ServiceEdit";
import { Services } from "./Services";

const flush = () => act(async () => {});
const svc = (id: string, fields: Partial<Service> = {}): Service => ({
  id,
  name: id,
  dir: "",
  command: "run " + id,
  port: null,
  description: "",
  kind: "service",
  locks: [],
  ...fields,
});
const status = (fields: Partial<ServiceStatus>): ServiceStatus => ({
  id: "x",
  running: false,
  pid: null,
  startedAt: null,
  lastExit: null,
  ready: null,
  detectedPort: null,
  ...fields,
});

beforeEach(() => {
  setLanguage("en");
});

describe("service rules", () => {
  it.each<[Service["kind"], Partial<ServiceStatus> | undefined, string]>([
    ["service", { running: true, ready: false }, "wait"],
    ["service", { running: true, ready: null }, "on"],
    ["service", { running: true, ready: true }, "on"],
    ["build", { running: true, ready: null }, "wait"],
    ["check", { lastExit: 0 }, "on"],
    ["build", { lastExit: 2 }, "err"],
    ["service", { lastExit: 1 }, "err"],
    ["service", { lastExit: 0 }, "off"],
    ["check", { lastExit: null }, "off"],
    ["service", undefined, "off"],
  ])("a %s with %j is %s", (kind, st, state) => {
    expect(rowState({ kind }, st ? status(st) : undefined)).toBe(state);
  });

  it.each([
    ["Site vitrine", [], "site-vitrine"],
    ["Site vitrine", ["site-vitrine"], "site-vitrine-2"],
    ["Site vitrine", ["site-vitrine", "site-vitrine-2"], "site-vitrine-3"],
    ["Été 2025!", [], "ete-2025"],
    ["!!!", [], "service"],
  ])("the id of %s beside %j is %s", (name, taken, id) => {
    expect(newId(name, taken)).toBe(id);
  });

  it("cuts slugs to 40 characters", () => {
    expect(slugify("a".repeat(60))).toHaveLength(40);
  });

  it.each<[string | null, Service["kind"][], string]>([
    ["build", ["check"], "service"],
    ["build", [], "build"],
    ["check", ["service", "check"], "check"],
    [null, ["build"], "service"],
  ])("the stored tab %s with kinds %j gives %s", (stored, kinds, tab) => {
    expect(
      tabInEffect(
        stored,
        kinds.map((k, i) => svc(String(i), { kind: k })),
      ),
    ).toBe(tab);
  });
});

describe("ServiceEdit", () => {
  const edit = (service: Service, taken: string[] = []) => {
    const onSave = vi.fn();
    render(<ServiceEdit service={service} taken={taken} onSave={onSave} onClose={vi.fn()} />);
    return onSave;
  };

  it("saves trimmed fields, split locks, and no port for a build", async () => {
    const onSave = edit(svc("web", { port: 3000 }));
    fireEvent.change(screen.getByTestId("se-locks"), { target: { value: "a, ,b" } });
    fireEvent.change(screen.getByTestId("se-command"), { target: { value: "  make  " } });
    fireEvent.click(screen.getByTestId("se-kind-build"));
    fireEvent.click(screen.getByTestId("se-save"));
    await flush();
    expect(onSave.mock.calls[0][0]).toMatchObject({ id: "web", command: "make", kind: "build", port: null, locks: ["a", "b"] });
  });

  it("gives a new service the slug of its name and refuses a port above 65535", async () => {
    const onSave = edit(svc("", { name: "", command: "" }), ["site-vitrine"]);
    fireEvent.change(screen.getByTestId("se-name"), { target: { value: "Site vitrine" } });
    fireEvent.change(screen.getByTestId("se-command"), { target: { value: "pnpm dev" } });
    fireEvent.change(screen.getByTestId("se-port"), { target: { value: "70000" } });
    expect(screen.getByTestId("se-save")).toHaveProperty("disabled", true);
    expect(screen.getByTestId("se-port").getAttribute("aria-invalid")).toBe("true");
    fireEvent.change(screen.getByTestId("se-port"), { target: { value: "5a173" } });
    expect((screen.getByTestId("se-port") as HTMLInputElement).value).toBe("5173");
    fireEvent.click(screen.getByTestId("se-save"));
    await flush();
    expect(onSave.mock.calls[0][0]).toMatchObject({ id: "site-vitrine-2", name: "Site vitrine", port: 5173 });
  });
});

describe("the Services panel", () => {
  it("shows a blocked start with the holder's name while the back end keeps it waiting", async () => {
    const blocked = { outcome: "blocked", lock: "target", by_id: "a", byName: "A", since: 1 };
    let waiting = false;
    resetBridge({
      services_read: () => [svc("a", { locks: ["target"] }), svc("b", { locks: ["target"] })],
      services_status: ({ services }) =>
        services.map((s: Service) => ({
          ...status({ id: s.id, running: s.id === "a" }),
          ...(s.id === "b" && waiting ? { waiting: blocked } : {}),
        })),
      service_start: () => {
        waiting = true;
        return blocked;
      },
    });
    render(<Services projectId="p" />);
    await flush();
    fireEvent.click(screen.getByTestId("sv-row-b").querySelector('[data-testid="sv-power"]')!);
    await flush();
    expect(screen.getByTestId("sv-notice").textContent).toBe("Waiting: “A” holds target.");
    // While it waits, the row's button stops it: the wait is dropped.
    expect(screen.getByTestId("sv-row-b").querySelector('[data-testid="sv-power"]')!.getAttribute("aria-label")).toBe("Stop");
    fireEvent.click(screen.getByTestId("sv-row-b").querySelector('[data-testid="sv-power"]')!);
    waiting = false;
    await flush();
    expect(named("service_stop").map(([, a]) => a.serviceId)).toEqual(["b"]);
    expect(screen.queryByTestId("sv-notice")).toBeNull();
  });

  it("follows services.json when another program changes it: a removed row goes, an added one comes", async () => {
    vi.useFakeTimers();
    try {
      let declared = [svc("web"), svc("api")];
      resetBridge({
        services_read: () => declared,
        services_status: ({ services }) => services.map((s: Service) => status({ id: s.id })),
      });
      render(<Services projectId="p" />);
      await flush();
      expect(screen.queryByTestId("sv-row-api")).not.toBeNull();
      declared = [svc("web"), svc("worker")];
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2600);
      });
      expect(screen.queryByTestId("sv-row-api")).toBeNull();
      expect(screen.queryByTestId("sv-row-worker")).not.toBeNull();
      // The statuses asked for are the file's list now.
      expect(
        named("services_status")
          .at(-1)?.[1]
          .services.map((s: Service) => s.id),
      ).toEqual(["web", "worker"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a panel mounted while a start waits shows its notice, and leaves the start to the back end", async () => {
    let aRunning = true;
    resetBridge({
      services_read: () => [svc("a", { name: "A", locks: ["target"] }), svc("b", { locks: ["target"] })],
      services_status: ({ services }) =>
        services.map((s: Service) => ({
          ...status({ id: s.id, running: s.id === "a" ? aRunning : false }),
          ...(s.id === "b" && aRunning ? { waiting: { outcome: "blocked", lock: "target", by_id: "a", byName: "A", since: 1 } } : {}),
        })),
      service_start: () => ({ outcome: "started" }),
      service_stop: () => {
        aRunning = false;
        return null;
      },
    });
    render(<Services projectId="p" />);
    await flush();
    expect(screen.getByTestId("sv-notice").textContent).toBe("Waiting: “A” holds target.");
    fireEvent.click(screen.getByTestId("sv-row-a").querySelector('[data-testid="sv-power"]')!);
    await flush();
    await flush();
    expect(named("service_start")).toHaveLength(0);
    expect(screen.queryByTestId("sv-notice")).toBeNull();
  });

  it("a failed write shows its text, reads the list again and keeps the editor open", async () => {
    resetBridge({
      services_read: () => [svc("web")],
      services_status: () => [],
      services_write: () => {
        throw "cannot write services.json: Is a directory";
      },
    });
    render(<Services projectId="p" />);
    await flush();
    fireEvent.contextMenu(screen.getByTestId("sv-row-web"));
    fireEvent.click(screen.getByTestId("sv-menu-edit"));
    fireEvent.change(screen.getByTestId("se-name"), { target: { value: "Renamed" } });
    fireEvent.click(screen.getByTestId("se-save"));
    await flush();
    expect(screen.getByTestId("sv-error").textContent).toContain("Is a directory");
    expect((screen.getByTestId("se-name") as HTMLInputElement).value).toBe("Renamed");
    expect(named("services_read")).toHaveLength(2);
    expect(screen.getByTestId("sv-row-web").textContent).toContain("web");
  });

  it("a services.json that cannot be read is named under the panel's head, and its notice goes once it reads again", async () => {
    vi.useFakeTimers();
    try {
      let readable = false;
      resetBridge({
        services_read: () => {
          if (!readable) throw "cannot read: Is a directory";
          return [svc("web")];
        },
        services_status: ({ services }) => services.map((s: Service) => status({ id: s.id })),
      });
      render(<Services projectId="p" />);
      await flush();
      expect(screen.getByTestId("sv-error").textContent).toBe("services.json cannot be read.");
      // Not "nothing declared": what the file declares is not known.
      expect(screen.queryByTestId("sv-scan")).toBeNull();
      const panel = screen.getByTestId("services-panel");
      expect(panel.querySelector(".side-head")?.textContent).toBe("Services");
      expect(panel.firstElementChild?.classList.contains("side-head")).toBe(true);
      expect(screen.getByTestId("sv-declare")).not.toBeNull();
      readable = true;
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2600);
      });
      expect(screen.queryByTestId("sv-error")).toBeNull();
      expect(screen.queryByTestId("sv-row-web")).not.toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("a scan that finds nothing says so", async () => {
    resetBridge({ services_read: () => [], services_analyze: () => [] });
    render(<Services projectId="p" />);
    await flush();
    fireEvent.click(screen.getByTestId("sv-scan"));
    await flush();
    expect(screen.getByTestId("sv-proposals").textContent).toBe("Scan finished");
    fireEvent.click(screen.getByTestId("sv-proposals"));
    expect(screen.getByText(/no reliable start command/)).toBeTruthy();
  });

  it("shows a failed build's verdict and the install notice of a missing dependency step", async () => {
    const plan = svc("install--web", { kind: "build", command: "npm ci" });
    resetBridge({
      services_read: () => [svc("web", { kind: "build" })],
      services_status: ({ services }) => services.map((s: Service) => status({ id: s.id, lastExit: s.id === "web" ? 2 : null })),
      service_install_plan: () => plan,
    });
    render(<Services projectId="p" />);
    await flush();
    // Only builds: the Dev tab stays in effect until Build is chosen.
    fireEvent.click(screen.getByRole("tab", { name: "Build" }));
    await flush();
    const row = screen.getByTestId("sv-row-web");
    expect(row.dataset.state).toBe("err");
    expect(screen.getByTestId("sv-verdict").textContent).toBe("Failed · code 2");
    expect(screen.getByTestId("sv-install").textContent).toContain("missing dependencies");
    fireEvent.click(screen.getByText("Install"));
    await flush();
    expect(named("service_start").map(([, a]) => a.service.id)).toEqual(["install--web"]);
    // The next refresh asks about the plan under its own id.
    expect(
      bridge.calls
        .filter(([c]) => c === "services_status")
        .pop()![1]
        .services.map((s: Service) => s.id),
    ).toEqual(["web", "install--web"]);
  });
});

describe("drawing output lines", () => {
  const draw = (line: string, projectId?: string) => {
    const { container } = render(<LogLine segments={readLine(line)} projectId={projectId} />);
    return container.firstElementChild as HTMLElement;
  };

  it("keeps the program's colours and marks only uncoloured text", () => {
    const el = draw("\x1b[31merror\x1b[0m then error \x1b[91mbright\x1b[0m");
    const spans = [...el.children] as HTMLElement[];
    expect(spans[0].style.color).toBe("var(--ansi-red)");
    expect(spans[0].querySelector(".lm-bad")).toBeNull();
    expect(spans[1].querySelector(".lm-bad")?.textContent).toBe("error");
    expect(spans[2].style.color).toBe("var(--ansi-bright-red)");
  });

  it("draws a line of escapes alone as one no-break space", () => {
    expect(draw("\x1b[0m\x1b[2K").textContent).toBe("\u00a0");
  });

  it("links web addresses only with a project, without trailing punctuation, never by href", () => {
    resetBridge({ settings_read: () => ({}) });
    const el = draw("see https://x.test/a).", "p");
    const link = el.querySelector("a")!;
    expect(link.textContent).toBe("https://x.test/a");
    expect(link.getAttribute("href")).toBeNull();
    expect(draw("see https://x.test/a).").querySelector("a")).toBeNull();
  });

  it("opens a link in the system browser when the project asks for it", async () => {
    resetBridge({ settings_read: () => ({ browser: "external" }) });
    fireEvent.click(draw("go http://localhost:3000/", "p").querySelector("a")!);
    await flush();
    expect(named("open_external").map(([, a]) => a.url)).toEqual(["http://localhost:3000/"]);
    expect(named("open_preview")).toHaveLength(0);
  });
});
