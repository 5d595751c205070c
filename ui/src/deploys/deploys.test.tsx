import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { resetConversationsForTests } from "../conversation/model/controller";
import { setLanguage, translate } from "../i18n";
import type { Deployment, Target, VercelProject } from "./api";
import { Deploys, POLL_MS } from "./Deploys";
import { ageOf, failedDeployEcho, failedDeployPrompt, groupProjects, projectKey, savedTargets } from "./model";

const flush = () => act(async () => {});
const TAIL =
  " a échoué. Voici le journal du build :\n\nLOG\n\nTrouve la cause de l'échec. Si elle est dans le dépôt, corrige-la ; si elle est ailleurs (variable d'environnement, configuration chez le fournisseur), dis-le clairement plutôt que de modifier du code.";

const dep = (fields: Partial<Deployment> = {}): Deployment => ({
  id: "dpl_abcdefghij",
  target: "t1",
  state: "ready",
  env: "production",
  branch: "main",
  commit: "abc1234def",
  message: "Fix header",
  url: "https://site.example",
  created: Date.now(),
  ...fields,
});
const target = (fields: Partial<Target> = {}): Target => ({
  id: "t1",
  provider: "vercel",
  name: "site",
  project: "prj_1",
  team: "",
  branches: ["main"],
  ...fields,
});
const vp = (project: string, name = project, team = ""): VercelProject => ({ project, name, team, teamName: team ? `Team ${team}` : "" });

beforeEach(() => {
  setLanguage("en");
  resetConversationsForTests();
  resetBridge();
});
afterEach(() => vi.useRealTimers());

describe("the failed-deployment prompt", () => {
  it.each<[Partial<Deployment>, string]>([
    [{ branch: "main", commit: "abc1234def" }, "Le déploiement « site » (branche main, commit abc1234)"],
    [{ branch: "", commit: "abc1234def" }, "Le déploiement « site » (commit abc1234)"],
    [{ branch: "dev", commit: "" }, "Le déploiement « site » (branche dev)"],
    [{ branch: "", commit: "" }, "Le déploiement « site »"],
  ])("%j", (fields, head) => {
    expect(failedDeployPrompt("site", dep(fields), "LOG")).toBe(head + TAIL);
  });

  it("names the deployment by target, else branch, else id, in the page's language", () => {
    expect(failedDeployEcho("site", dep())).toBe("Diagnose the failed deployment “site”");
    setLanguage("fr");
    expect(failedDeployEcho("site", dep())).toBe("Diagnostiquer l'échec du déploiement « site »");
    expect(failedDeployEcho("", dep())).toBe("Diagnostiquer l'échec du déploiement « main »");
    expect(failedDeployEcho("", dep({ branch: "" }))).toBe("Diagnostiquer l'échec du déploiement « dpl_abc »");
  });
});

describe("ages", () => {
  const now = 1_700_000_000_000;
  it.each<[number, string]>([
    [1, "just now"],
    [59, "59m ago"],
    [90, "2h ago"],
    [30 * 60, "yesterday"],
    [72 * 60, "3d ago"],
  ])("%i minutes: %s", (minutes, text) => {
    const a = ageOf(now - minutes * 60000, now)!;
    expect(translate(a.key, { n: a.n })).toBe(text);
  });
  it("no time, no age", () => expect(ageOf(null, now)).toBeNull());
});

describe("the picker's rules", () => {
  it("lists a project seen by two keys once, under the first", () => {
    const keys = [
      { id: "k1", provider: "vercel", label: "alice" },
      { id: "k2", provider: "vercel", label: "team" },
    ];
    const groups = groupProjects(keys, [
      [vp("a"), vp("b")],
      [vp("b"), vp("c")],
    ]);
    expect(groups.map((g) => g.projects.map((p) => p.project))).toEqual([["a", "b"], ["c"]]);
    expect(groupProjects(keys, [null, [vp("b")]])[1].projects).toHaveLength(1);
  });

  it("keeps unlisted targets, drops unticked ones, names new ones by time and position", () => {
    const current = [target({ id: "gone", project: "old" }), target({ id: "t1", project: "a" }), target({ id: "t2", project: "b" })];
    const seen = new Set(["a", "b", "c", "d"].map((p) => projectKey(vp(p))));
    const now = 1_700_000_000_000;
    const out = savedTargets(
      current,
      [
        { project: vp("a"), branches: ["dev"] },
        { project: vp("c", "Site C", "tm"), branches: ["main"] },
        { project: vp("d"), branches: [] },
      ],
      new Set([...seen, projectKey(vp("c", "Site C", "tm"))]),
      now,
    );
    const base = now.toString(36);
    expect(out.map((x) => x.id)).toEqual(["gone", "t1", `${base}-0`, `${base}-1`]);
    expect(out[1].branches).toEqual(["dev"]);
    expect(out[2]).toEqual({ id: `${base}-0`, provider: "vercel", name: "Site C", project: "c", team: "tm", branches: ["main"] });
  });
});

describe("the Deploys panel", () => {
  it("without targets shows the title and the add link only, and fetches nothing", async () => {
    resetBridge({ deploys_read: () => [] });
    render(<Deploys projectId="p" />);
    await flush();
    expect(screen.getByText("Deployments")).toBeTruthy();
    expect(screen.getByTestId("deploys-add").textContent).toBe("Add…");
    expect(screen.queryByTestId("deploys-refresh")).toBeNull();
    expect(named("deploys_fetch")).toHaveLength(0);
  });

  it("fetches a building deployment again 20 s later until ready, even folded", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    let state = "building";
    resetBridge({ deploys_read: () => [target()], deploys_fetch: () => ({ list: [dep({ state })], errors: [] }) });
    render(<Deploys projectId="p" />);
    await flush();
    expect(named("deploys_fetch")).toHaveLength(1);
    fireEvent.click(screen.getByTestId("deploys-fold"));
    expect(localStorage.getItem("fold:deploys:p")).toBe("0");
    await act(async () => vi.advanceTimersByTime(POLL_MS - 1));
    expect(named("deploys_fetch")).toHaveLength(1);
    state = "ready";
    await act(async () => vi.advanceTimersByTime(1));
    expect(named("deploys_fetch")).toHaveLength(2);
    await act(async () => vi.advanceTimersByTime(5 * POLL_MS));
    expect(named("deploys_fetch")).toHaveLength(2);
  });

  it("drops an answer that arrives after the project changed", async () => {
    let release: (v: Target[]) => void = () => {};
    resetBridge({
      deploys_read: ({ projectId }) => (projectId === "a" ? new Promise((r) => (release = r)) : []),
    });
    const { rerender } = render(<Deploys projectId="a" />);
    rerender(<Deploys projectId="b" />);
    await flush();
    release([target()]);
    await flush();
    expect(named("deploys_fetch")).toHaveLength(0);
    expect(screen.queryByTestId("deploys-refresh")).toBeNull();
  });

  it("hands a failed build's log to the main conversation", async () => {
    resetBridge({
      deploys_read: () => [target()],
      deploys_fetch: () => ({ list: [dep({ state: "error" })], errors: ["site : Vercel a répondu 500 : boom"] }),
      deploy_log: () => "LOG",
      acp_start: () => ({ resumed: false }),
    });
    render(<Deploys projectId="p" />);
    await flush();
    // The target's name as it is, the back end's text in the page's words.
    expect(screen.getByTestId("deploys-error").textContent).toBe("site: Vercel answered 500: boom");
    fireEvent.click(screen.getByTestId("deploy-log"));
    await flush();
    await flush();
    expect(named("deploy_log")[0][1]).toEqual({ projectId: "p", targetId: "t1", deploymentId: "dpl_abcdefghij" });
    const prompt = named("acp_prompt")[0][1];
    expect(prompt.conversation).toBe("main");
    expect(prompt.text).toBe("Le déploiement « site » (branche main, commit abc1234)" + TAIL);
  });

  it("says a keyring failure once, and the targets it kept from being read say so", async () => {
    const locked = "the system keyring is locked: unlock it, then try again";
    const missing = "coffre indisponible : The name org.freedesktop.secrets was not provided";
    const targets = [target(), target({ id: "t2", name: "shop" }), target({ id: "t3", name: "blog" }), target({ id: "t4", name: "api" })];
    resetBridge({
      deploys_read: () => targets,
      deploys_fetch: () => ({
        list: [dep({ target: "t4" })],
        errors: [
          `site : clé « alice » : ${locked} ; clé « bob » : ${locked}`,
          `shop : clé « bob » : ${locked} ; clé « alice » : ${missing}`,
          // A key refused by the provider is that key's own failure, said with its target.
          `blog : clé « alice » : ${locked} ; clé « bob » : Vercel a répondu 401 : token revoked`,
        ],
      }),
    });
    render(<Deploys projectId="p" />);
    await flush();
    expect(screen.getAllByTestId("deploys-error").map((e) => e.textContent)).toEqual([
      translate("common.keyringLocked"),
      `blog: key “alice”: ${translate("common.keyringLocked")}; key “bob”: Vercel answered 401: token revoked`,
    ]);
    expect(screen.getAllByTestId("deploys-empty").map((e) => e.textContent)).toEqual([
      "The deployments could not be read.",
      "The deployments could not be read.",
      "The deployments could not be read.",
    ]);
    expect(screen.getAllByTestId("deploy-row")).toHaveLength(1);
  });

  it("saves the picker's choice and fetches the new targets", async () => {
    let stored: Target[] = [];
    resetBridge({
      deploys_read: () => stored,
      deploys_write: ({ targets }) => (stored = targets),
      deploys_fetch: () => ({ list: [], errors: [] }),
      deploy_keys_list: () => [
        { id: "k1", provider: "vercel", label: "alice" },
        { id: "k2", provider: "vercel", label: "broken" },
      ],
      deploy_projects: ({ keyId }) => {
        if (keyId === "k2") throw "Vercel a répondu 401 : Not authorized";
        return [vp("prj_1", "site")];
      },
      deploy_branches: () => ["main", "dev"],
    });
    render(<Deploys projectId="p" />);
    await flush();
    fireEvent.click(screen.getByTestId("deploys-add"));
    await flush();
    expect(screen.getByTestId("pick-error").textContent).toBe("broken: Vercel answered 401: Not authorized");
    fireEvent.click(screen.getByText("site"));
    await flush();
    expect(screen.getByText("No branch ticked: the latest, whatever the branch.")).toBeTruthy();
    fireEvent.click(screen.getByText("main"));
    fireEvent.click(screen.getByTestId("pick-done"));
    await flush();
    expect(stored).toHaveLength(1);
    expect(stored[0]).toMatchObject({ provider: "vercel", name: "site", project: "prj_1", branches: ["main"] });
    expect(named("deploys_fetch")).toHaveLength(1);
    expect(bridge.calls.some(([c]) => c === "deploy_branches")).toBe(true);
  });
});
