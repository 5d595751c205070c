import { describe, expect, it } from "vitest";
import { task } from "../../test/tasks";
import { translate } from "../../i18n";
import {
  adjustmentPrompt,
  canGoTo,
  clipRect,
  discussion,
  levelOf,
  markerOf,
  pageCaptures,
  pinsJson,
  resolveLabel,
  resultText,
  samePage,
  seanceTaskOf,
  seanceTitle,
  spotText,
  stampAfter,
  waitingRemarks,
  type Capture,
} from "./model";

const cap = (stamp: string, data: string, text = "t " + stamp): Capture => ({ stamp, context: "", text, shot: "", task: "", data });
const at = (url: string, extra: object = {}) => JSON.stringify({ url, ...extra });

describe("markers and pages", () => {
  it.each([
    ["x", null],
    ["", null],
    ["[1]", null],
    ['{"selector":"a"}', null],
    ['{"url":"http://h/a"}', "http://h/a"],
    ['{"url":"file:///etc/passwd"}', "file:///etc/passwd"],
  ])("data %j gives the marker address %j", (data, url) => {
    expect(markerOf(data)?.url ?? null).toBe(url);
  });

  it.each([
    ["http://h/a?q=1#x", "http://h/a?q=1#y", true],
    ["http://h/a", "http://h/a?q=1", false],
    ["http://h/a", "https://h/a", false],
    ["http://h:80/a", "http://h/a", true],
    ["not a url", "not a url", true],
    ["not a url", "http://h/", false],
  ])("%s and %s same page: %s", (a, b, same) => {
    expect(samePage(a, b)).toBe(same);
  });

  it.each([
    ["http://h/a", true],
    ["https://h/a", true],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["HTTP://h/a", false],
  ])("go-to on %s: %s", (url, ok) => {
    expect(canGoTo(markerOf(at(url)))).toBe(ok);
  });

  it("ranks the page's captures in list order and leaves the others out", () => {
    const list = [cap("3", at("http://h/a#x")), cap("2", "x"), cap("1b", at("http://h/b")), cap("1", at("http://h/a"))];
    expect(pageCaptures(list, "http://h/a").map((p) => [p.capture.stamp, p.rank])).toEqual([
      ["3", 1],
      ["1", 2],
    ]);
  });

  it("draws the pins in rank order, the capture being worked on as en_cours", () => {
    const list = [cap("S2", at("http://h/a", { selector: "#b", x: 1, y: 2, scroll: { x: 0, y: 5 } })), cap("S1", at("http://h/a"))];
    const tasks = [task({ id: "1", capture: "S1", state: "a_valider" }), task({ id: "2", capture: "S2", state: "en_attente" })];
    const pins = JSON.parse(pinsJson(pageCaptures(list, "http://h/a"), tasks, null));
    expect(pins).toEqual([
      { selector: "#b", x: 1, y: 2, scroll: { x: 0, y: 5 }, text: "t S2", state: "en_attente" },
      { text: "t S1", state: "a_valider" },
    ]);
    expect(JSON.parse(pinsJson(pageCaptures(list, "http://h/a"), tasks, "S1")).map((p: any) => p.state)).toEqual([
      "en_attente",
      "en_cours",
    ]);
    expect(JSON.parse(pinsJson(pageCaptures([cap("S3", at("http://h/a"))], "http://h/a"), [], null))[0].state).toBe("");
  });
});

describe("spots, shots and the meter", () => {
  it.each([
    [null, 12, 34, { w: 800, h: 600 }, "point 12×34 · vue 800×600"],
    [{ label: "Payer", selector: "#pay" }, 1, 2, { w: 800, h: 600 }, "« Payer » · #pay · vue 800×600"],
    [{ selector: "div > a" }, 1, 2, undefined, "div > a"],
    [{ label: "Go" }, undefined, undefined, undefined, "« Go »"],
  ])("element %j at %s,%s gives %j", (el, x, y, vp, want) => {
    expect(spotText(el as any, x, y, vp)).toBe(want);
  });

  const area = { width: 800, height: 600 };
  it.each([
    [
      { x: 10, y: 20, w: 100, h: 50 },
      { x: 10, y: 20, width: 100, height: 50 },
    ],
    [
      { x: -50, y: -50, w: 100, h: 100 },
      { x: 0, y: 0, width: 50, height: 50 },
    ],
    [
      { x: 700, y: 500, w: 300, h: 300 },
      { x: 700, y: 500, width: 100, height: 100 },
    ],
    [
      { x: -10, y: -10, w: 100000, h: 100000 },
      { x: 0, y: 0, width: 800, height: 600 },
    ],
    [{ x: 900, y: 10, w: 50, h: 50 }, null],
    [{ x: 10, y: -200, w: 50, h: 100 }, null],
    [{ x: 10, y: 10, w: 0, h: 50 }, null],
    [{ x: Number.NaN, y: 10, w: 5, h: 5 }, null],
  ])("rectangle %j clipped to the page area is %j", (rect, want) => {
    expect(clipRect(rect, area)).toEqual(want);
  });

  it("has no shot before the page area is known", () => {
    expect(clipRect({ x: 0, y: 0, w: 10, h: 10 }, null)).toBeNull();
  });

  it.each([
    [128, 0],
    [0, 1],
    [136, Math.min(1, Math.sqrt(8 / 128) * 1.9)],
  ])("constant samples of %s give the level %s", (v, want) => {
    expect(levelOf(new Uint8Array(256).fill(v))).toBeCloseTo(want, 10);
  });
});

describe("stamps", () => {
  it.each([
    [null, "2030-01-01T10:00:00", "2030-01-01T10:00:00"],
    ["2030-01-01T10:00:00", "2030-01-01T10:00:01", "2030-01-01T10:00:01"],
    ["2030-01-01T10:00:00", "2030-01-01T10:00:00", "2030-01-01T10:00:01"],
    ["2030-01-01T23:59:59", "2030-01-01T23:59:58", "2030-01-02T00:00:00"],
  ])("after %s, now %s sends %s", (last, now, want) => {
    expect(stampAfter(last, now)).toBe(want);
  });
});

describe("texts sent to the agent", () => {
  const tail = [
    "",
    "La transcription est imparfaite : le jargon technique est en anglais, la phrase ne l'est pas forcément, et les deux se mélangent mal. Si un mot semble incongru, cherche le terme technique qu'il déforme phonétiquement. En cas de doute réel sur l'intention, ne devine pas : arrête-toi et demande.",
    "",
    "Fais le changement, rien de plus. Ne commite pas : l'application s'en charge.",
    "",
    "Tu as le droit de t'arrêter. Si ce n'est pas un ajustement — refonte, migration, architecture — ou si c'est plus compliqué que ça n'en avait l'air une fois le code sous les yeux, **ne fais rien** et réponds \"À DISCUTER :\" suivi de ce qui coince. Ce n'est pas un échec : ça ouvre une conversation, ce qui est parfois la bonne réponse.",
    "",
    "Ton message final n'est lu par personne : il est réduit à une ligne dans une carte. N'explique rien, ne récapitule rien, ne propose pas de suite. Réponds UNIQUEMENT par une ligne \"FAIT :\" suivie de ce que tu as changé, en une phrase.",
  ].join("\n");

  it("writes the adjustment prompt with and without context", () => {
    const c = { ...cap("S", ""), context: "web · http://h/a · #pay" };
    expect(adjustmentPrompt(task({ id: "1", title: "T", request: "le bouton" }), c, "http://h/a")).toBe(
      "Ajustement demandé sur http://h/a.\nOù : web · http://h/a · #pay\n\nRemarque, dictée à voix haute puis transcrite : le bouton\n" +
        tail,
    );
    expect(adjustmentPrompt(task({ id: "1", title: "Titre", request: "" }), null, "http://h/a")).toBe(
      "Ajustement demandé sur http://h/a.\n\nRemarque, dictée à voix haute puis transcrite : Titre\n" + tail,
    );
    expect(adjustmentPrompt(task({ id: "1", title: "T", request: "r" }), cap("S", ""), "u")).toBe(
      "Ajustement demandé sur u.\n\nRemarque, dictée à voix haute puis transcrite : r\n" + tail,
    );
  });

  it.each([
    ["  à discuter : needs a migration", "needs a migration"],
    ["Je vois.\nÀ DISCUTER:\n  refonte", "refonte"],
    ["FAIT : bouton aligné", null],
  ])("answer %j refuses with %j", (answer, said) => {
    expect(discussion(answer)).toBe(said);
  });

  it("keeps the last 1,200 characters, or sans rendu", () => {
    const long = "a".repeat(800) + "b".repeat(1200);
    expect(resultText(long)).toBe("b".repeat(1200));
    expect(resultText("  \n ")).toBe("sans rendu");
    expect(resultText(" FAIT : x ")).toBe("FAIT : x");
  });

  it("names the séance and the resolve button", () => {
    expect(seanceTitle("http://h/tarifs?x=1", new Date(2026, 11, 16, 9, 14))).toBe("Séance sur /tarifs — 16/12 09:14");
    expect(seanceTitle("nope", new Date(2026, 0, 2, 3, 4))).toBe("Séance sur cette page — 02/01 03:04");
    expect([resolveLabel(3, translate), resolveLabel(1, translate)]).toEqual(["Resolve 3 captures", "Resolve 1 capture"]);
  });

  it("finds the page's open séance, newest first, and its waiting remarks in id order", () => {
    const mark = (url: string) => "Retouches au fil de l'eau sur " + url;
    const tasks = [
      task({ id: "10", request: mark("http://h/tarifs"), updated: "2030-01-01T00:00:01" }),
      task({ id: "11", request: mark("http://h/tarifs#x"), updated: "2030-01-01T00:00:05" }),
      task({ id: "12", request: mark("http://h/tarifs"), state: "terminee", updated: "2030-01-01T00:00:09" }),
      task({ id: "13", request: mark("http://h/autre"), updated: "2030-01-01T00:00:09" }),
      task({ id: "14", request: mark("http://h/tarifs"), parent: "10", updated: "2030-01-01T00:00:09" }),
      task({ id: "22", parent: "11" }),
      task({ id: "21", parent: "11" }),
      task({ id: "20", parent: "11", state: "bloquee" }),
    ];
    expect(seanceTaskOf(tasks, "http://h/tarifs")?.id).toBe("11");
    expect(seanceTaskOf(tasks, "http://h/tarifs", new Set(["11"]))?.id).toBe("10");
    expect(seanceTaskOf(tasks, "http://h/ailleurs")).toBeNull();
    expect(waitingRemarks(tasks, "11").map((t) => t.id)).toEqual(["21", "22"]);
  });
});
