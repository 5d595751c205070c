// pellow-marsk's annotation layer, injected at the start of every document of a previewed page.
// Holding Alt while the program listens designates an element; pressing it brings a spoken
// remark. It also draws the remarks as pins and turns new-window gestures into preview tabs.
// It runs in a script world of its own, sharing the page's document but none of its scripts,
// and talks to the program only through the shell's message handler of that world: the page
// can neither see its posts nor make its own. Only what the person does counts: events a page
// makes up itself (a fake load, a click by script) post nothing. It runs in every frame; in a
// frame within the page, a press made while Alt is held is a remark as well.
(function () {
  "use strict";
  if (window.__pellowMarsk) return;
  window.__pellowMarsk = true;

  const PROJECT = __PM_PROJECT__;
  const TAB = __PM_TAB__;
  const HINT = "maintiens le clic sur un élément et parle";
  const TOP = window === window.top;
  // What a post may carry of the page's own texts.
  const TITLE_MAX = 300;
  const URL_MAX = 4096;
  const NAME_MAX = 100;

  const handler = window.webkit.messageHandlers.pm_layer;
  const stringify = JSON.stringify.bind(JSON);
  const frameOwn = window.requestAnimationFrame.bind(window);

  let enabled = false;
  let armed = false;
  let holding = false;
  // A press made into a remark is ours from the button going down to the click that follows its
  // release: the page never sees any of it, so a remark on "Delete" deletes nothing.
  let swallowing = false;
  let swallowTimer = 0;
  let pressedAt = 0;
  let presses = 0;
  let target = null;
  let box = null;
  let hint = null;
  let blip = null;
  let pins = [];
  let pinsOn = true;
  let layer = null;
  // Shots of the page without the marks still owed to the program (see `settle`).
  let owing = 0;
  let owedTimer = 0;

  // The first `max` UTF-16 units of a text, never half a character.
  function cut(text, max) {
    if (typeof text !== "string" || text.length <= max) return text;
    const head = text.slice(0, max);
    return /[\uD800-\uDBFF]$/.test(head) ? head.slice(0, -1) : head;
  }

  // The page's address as a remark names it: the top document's, even from within a frame.
  function pageAddress() {
    let href = location.href;
    if (!TOP) {
      try {
        href = window.top.location.href;
      } catch (e) {
        href = document.referrer || location.href;
      }
    }
    return cut(href, URL_MAX);
  }

  function send(route, obj) {
    try {
      handler.postMessage(stringify({ route: route, body: obj }));
    } catch (e) {
      /* a post never disturbs the page */
    }
  }

  function post(phase, extra) {
    const obj = { project: PROJECT, tab: TAB, phase: phase };
    if (extra) for (const k of Object.keys(extra)) obj[k] = extra[k];
    send("annotate", obj);
  }

  function openTab(url, focus) {
    if (url.length > URL_MAX * 4) return;
    send("open", { project: PROJECT, tab: TAB, url: url, focus: focus });
  }

  // A tab the page asked for without the person: the program notes it, once a second at most
  // whatever the page does.
  let refusedAt = -Infinity;
  function refuseTab(url) {
    const now = Date.now();
    if (now - refusedAt < 1000) return;
    refusedAt = now;
    send("open", { project: PROJECT, tab: TAB, url: cut(url, 300), focus: true, gesture: false });
  }

  function root() {
    return document.documentElement;
  }

  function selectorOf(el) {
    const parts = [];
    let node = el;
    while (node && node.nodeType === 1 && parts.length < 4) {
      if (node.id && node.id.length <= NAME_MAX) {
        parts.unshift("#" + node.id);
        break;
      }
      let part = node.tagName.toLowerCase();
      const cls = node.getAttribute && typeof node.className === "string" ? node.className.trim() : "";
      if (cls)
        part +=
          "." +
          cls
            .split(/\s+/)
            .filter((c) => c.length <= NAME_MAX)
            .slice(0, 2)
            .join(".");
      parts.unshift(part);
      node = node.parentElement;
    }
    return parts.join(" > ");
  }

  function labelOf(el) {
    const candidates = [
      el.getAttribute && el.getAttribute("aria-label"),
      el.getAttribute && el.getAttribute("alt"),
      el.getAttribute && el.getAttribute("placeholder"),
      el.innerText,
      el.textContent,
    ];
    let text = "";
    for (const c of candidates) {
      if (typeof c === "string" && c.trim()) {
        text = c;
        break;
      }
    }
    text = text.trim().replace(/\s+/g, " ");
    const chars = Array.from(text);
    return chars.length > 70 ? chars.slice(0, 70).join("") + "…" : text;
  }

  function style(el, css) {
    el.style.cssText = css;
    return el;
  }

  function ensureMarks() {
    if (!box) {
      box = style(
        document.createElement("div"),
        "position:fixed;z-index:2147483647;pointer-events:none;border:2px solid #b86b6b;border-radius:3px;" +
          "background:rgba(184,107,107,.12);transition:all 60ms;display:none;box-sizing:content-box;",
      );
      root().appendChild(box);
    }
    if (!hint) {
      hint = style(
        document.createElement("div"),
        "position:fixed;z-index:2147483647;pointer-events:none;left:50%;transform:translateX(-50%);bottom:18px;" +
          "padding:6px 12px;border-radius:20px;background:rgba(0,0,0,.78);color:#cfcfcf;" +
          "font:12px system-ui,sans-serif;white-space:nowrap;display:none;",
      );
      root().appendChild(hint);
    }
  }

  function paint(el) {
    ensureMarks();
    if (!el) {
      box.style.display = "none";
      return;
    }
    const r = el.getBoundingClientRect();
    box.style.left = r.left - 2 + "px";
    box.style.top = r.top - 2 + "px";
    box.style.width = r.width + "px";
    box.style.height = r.height + "px";
    box.style.display = "block";
  }

  function say(text) {
    ensureMarks();
    hint.textContent = text || "";
    hint.style.display = text ? "block" : "none";
  }

  function ensureBlip() {
    if (blip) return blip;
    blip = style(
      document.createElement("div"),
      "position:fixed;z-index:2147483647;pointer-events:none;width:0;height:0;display:none;",
    );
    const keyframes = document.createElement("style");
    keyframes.textContent =
      "@keyframes __pmBreathe{0%,100%{box-shadow:0 0 0 9px rgba(184,107,107,.18)}" +
      "50%{box-shadow:0 0 0 24px rgba(184,107,107,.06)}}";
    blip.appendChild(keyframes);
    const disc = style(
      document.createElement("div"),
      "position:absolute;left:-19px;top:-19px;width:38px;height:38px;border-radius:50%;background:#b86b6b;" +
        "box-shadow:0 0 0 10px rgba(184,107,107,.20);transform:scale(0.5);transition:transform 90ms ease-out;" +
        "animation:__pmBreathe 1.2s ease-in-out infinite;",
    );
    blip.appendChild(disc);
    blip.disc = disc;
    root().appendChild(blip);
    return blip;
  }

  function showBlip(x, y) {
    const b = ensureBlip();
    b.style.left = x + "px";
    b.style.top = y + "px";
    b.style.display = "block";
  }

  function hideBlip() {
    if (blip) blip.style.display = "none";
  }

  function showLayer(on) {
    if (layer) layer.style.display = on ? "block" : "none";
  }

  function disarm() {
    armed = false;
    target = null;
    root().style.cursor = "";
    paint(null);
    hideBlip();
    reveal();
    say("");
  }

  // Where this frame lies in the top document's view; nothing when a frame between them is of
  // another origin.
  function frameOffset() {
    let x = 0,
      y = 0;
    let w = window;
    try {
      while (w !== w.top) {
        const owner = w.frameElement;
        if (!owner) return null;
        const r = owner.getBoundingClientRect();
        x += r.left + owner.clientLeft;
        y += r.top + owner.clientTop;
        w = w.parent;
      }
    } catch (e) {
      return null;
    }
    return { x: x, y: y };
  }

  function context(e) {
    const el = (TOP && target) || document.elementFromPoint(e.clientX, e.clientY);
    const offset = TOP ? { x: 0, y: 0 } : frameOffset();
    const dx = offset ? offset.x : 0,
      dy = offset ? offset.y : 0;
    let element = null;
    if (el) {
      const r = el.getBoundingClientRect();
      element = {
        label: labelOf(el),
        selector: selectorOf(el),
        tag: el.tagName.toLowerCase(),
      };
      // A frame of another origin cannot say where it lies: its remark has no picture.
      if (offset)
        element.rect = {
          x: Math.round(r.left + dx),
          y: Math.round(r.top + dy),
          w: Math.round(r.width),
          h: Math.round(r.height),
        };
    }
    const ctx = {
      url: pageAddress(),
      x: Math.round(e.clientX + dx),
      y: Math.round(e.clientY + dy),
      scroll: { x: Math.round(window.scrollX), y: Math.round(window.scrollY) },
      viewport: { w: window.innerWidth, h: window.innerHeight },
      element: element,
    };
    if (!TOP) ctx.frame = cut(location.href, URL_MAX);
    return ctx;
  }

  // An event's own time: a page busy when the button went down handles the press late, and its
  // release just after; the events keep the times they happened at.
  function timeOf(e) {
    return e && e.timeStamp > 0 ? e.timeStamp : performance.now();
  }

  // Each press whose "start" went out owes the program a shot of the page without the layer's
  // marks, which may still be taken after the release on a busy machine: the marks come back
  // once the program has said, for every such press, that the screen was read (`settle`), or a
  // while after the release when it never says (a start the window did not take up).
  function reveal() {
    if (owing > 0 || holding) return;
    clearTimeout(owedTimer);
    showLayer(true);
  }
  function settle() {
    owing = Math.max(0, owing - 1);
    reveal();
  }
  function giveUpOwed() {
    owing = 0;
    reveal();
  }

  function endPress(e) {
    holding = false;
    // How long the button was held: "start" waits for a paint, so the program cannot tell. A
    // press released before its "start" went out still says so: the program tells the user the
    // remark was too short.
    post("stop", { held: Math.max(0, Math.round(timeOf(e) - pressedAt)) });
  }

  function stopRemark(e) {
    if (holding) endPress(e);
  }

  // Runs `fn(drawn)` once the page has been drawn as it stands now: the first animation frame
  // draws it, the second comes after that one was shown. A view late with its frames (a hidden one,
  // a busy machine) runs it after a moment with `drawn` false, and `late` once the frames came.
  function afterPaint(fn, late) {
    let done = false;
    let drawn = false;
    const go = function () {
      if (done) return;
      done = true;
      fn(drawn);
    };
    try {
      frameOwn(function () {
        frameOwn(function () {
          drawn = true;
          if (!done) go();
          else if (late) late();
        });
      });
    } catch (e) {
      /* the fallback below */
    }
    setTimeout(go, 500);
  }

  // Pins.
  function colourOf(state) {
    if (state === "terminee" || state === "a_valider") return "#7fa383";
    if (state === "en_cours") return "#e0b877";
    if (state === "echouee" || state === "bloquee") return "#b86b6b";
    return "#b8935c";
  }

  function find(selector) {
    if (!selector) return null;
    try {
      return document.querySelector(selector);
    } catch (e) {
      return null;
    }
  }

  function anchorOf(item) {
    const el = find(item && item.selector);
    if (el) {
      const r = el.getBoundingClientRect();
      return { x: r.left, y: r.top, found: true };
    }
    if (item && typeof item.x === "number") {
      const s = item.scroll || {};
      const sx = typeof s.x === "number" ? s.x : 0;
      const sy = typeof s.y === "number" ? s.y : 0;
      const y = typeof item.y === "number" ? item.y : 0;
      return { x: item.x + sx - window.scrollX, y: y + sy - window.scrollY, found: false };
    }
    return null;
  }

  function ensureLayer() {
    if (layer) return layer;
    layer = style(
      document.createElement("div"),
      "position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483646;pointer-events:none;",
    );
    root().appendChild(layer);
    return layer;
  }

  function renderPins() {
    const l = ensureLayer();
    while (l.firstChild) l.removeChild(l.firstChild);
    if (!pinsOn) return;
    pins.forEach(function (item, i) {
      const state = item && typeof item.state === "string" ? item.state : "";
      const b = style(
        document.createElement("button"),
        "position:fixed;width:18px;height:18px;padding:0;border-radius:50% 50% 50% 2px;" +
          "border:1px solid rgba(0,0,0,.5);background:" +
          colourOf(state) +
          ";color:#141414;font:600 10px system-ui,sans-serif;text-align:center;cursor:pointer;" +
          "box-shadow:0 2px 6px rgba(0,0,0,.45);pointer-events:auto;" +
          (state === "en_cours" ? "animation:__pmBreathe 1.2s ease-in-out infinite;" : ""),
      );
      b.textContent = String(i + 1);
      if (item && typeof item.text === "string") b.title = item.text;
      b.addEventListener("click", function (e) {
        e.preventDefault();
        e.stopPropagation();
        post("pin", { index: i });
      });
      l.appendChild(b);
    });
    if (pins.some((p) => p && p.state === "en_cours")) ensureBlip();
    placePins();
  }

  function placePins() {
    if (!layer) return;
    const buttons = layer.children;
    for (let i = 0; i < buttons.length && i < pins.length; i++) {
      const a = anchorOf(pins[i]);
      const b = buttons[i];
      if (!a) {
        b.style.display = "none";
        continue;
      }
      b.style.display = "block";
      b.style.left = Math.max(2, a.x - 9) + "px";
      b.style.top = Math.max(2, a.y - 9) + "px";
      b.style.opacity = a.found ? "1" : "0.55";
    }
  }

  // Links that the bare web view cannot open in a new window.
  function linkOf(el) {
    const a = el && el.closest ? el.closest("a[href]") : null;
    if (!a) return null;
    return /^https?:/i.test(a.href) ? a : null;
  }

  window.__pellowMarskArm = function (on) {
    enabled = !!on;
    if (!enabled) {
      stopRemark();
      disarm();
    }
  };
  window.__pellowMarskShot = settle;
  window.__pellowMarskLevel = function (v) {
    if (!blip) return;
    let n = Number(v);
    if (!isFinite(n)) n = 0;
    n = Math.min(1, Math.max(0, n));
    blip.disc.style.transform = "scale(" + (0.5 + 1.1 * n) + ")";
  };
  window.__pellowMarskPins = function (items, visible) {
    pins = Array.isArray(items) ? items : [];
    pinsOn = visible !== false;
    renderPins();
  };
  window.__pellowMarskReveal = function (selector) {
    const el = find(selector);
    if (!el) {
      say("cet élément n'existe plus sur cette page");
      setTimeout(function () {
        say("");
      }, 2600);
      return false;
    }
    el.scrollIntoView({ block: "center", behavior: "smooth" });
    ensureMarks();
    const transition = box.style.transition;
    box.style.transition = "none";
    paint(el);
    setTimeout(function () {
      box.style.display = "none";
      box.style.transition = transition;
    }, 2600);
    return true;
  };

  // The page's window.open, turned into this event by the companion script of its own world.
  // A tab opens only in answer to the user: a page opening tabs by itself gets none, and the
  // program notes the refusal.
  document.addEventListener("__pellowMarskOpen", function (e) {
    const url = typeof e.detail === "string" ? e.detail : "";
    if (!/^https?:/i.test(url)) return;
    if (gestureNow()) openTab(url, true);
    else refuseTab(url);
  });

  window.addEventListener(
    "keydown",
    function (e) {
      if (e.key === "Alt" && e.isTrusted && TOP && enabled && !armed) {
        armed = true;
        root().style.cursor = "crosshair";
        say(HINT);
      }
    },
    true,
  );
  window.addEventListener(
    "keyup",
    function (e) {
      if (e.key !== "Alt") return;
      stopRemark(e);
      disarm();
    },
    true,
  );
  window.addEventListener("blur", function () {
    stopRemark();
    disarm();
  });
  window.addEventListener(
    "mousemove",
    function (e) {
      if (!armed) return;
      if (holding) {
        if (blip) {
          blip.style.left = e.clientX + "px";
          blip.style.top = e.clientY + "px";
        }
        return;
      }
      target = document.elementFromPoint(e.clientX, e.clientY);
      paint(target);
    },
    true,
  );
  function swallow(e) {
    // A cancelled pointerdown would also hold back the mouse events that follow it (the
    // indicator follows mousemove); the mousedown after it is cancelled instead.
    if (e.type !== "pointerdown") e.preventDefault();
    e.stopImmediatePropagation();
  }

  // The gesture is swallowed until the events the release brings have passed (click, auxclick,
  // the context menu); a release that brings none lets go a moment later.
  function swallowUntilSettled() {
    clearTimeout(swallowTimer);
    swallowTimer = setTimeout(function () {
      swallowing = false;
    }, 400);
  }

  function pressDown(e) {
    // The page's own made-up presses are its business.
    if (!e.isTrusted) return;
    // The mouse event that follows a pointer event of the same press.
    if (holding) {
      swallow(e);
      return;
    }
    // Within a frame, the top document cannot see the press: Alt held is enough here, and the
    // program takes the remark only while it listens.
    if (!(TOP ? armed : e.altKey)) {
      swallowing = false;
      return;
    }
    swallow(e);
    clearTimeout(swallowTimer);
    clearTimeout(owedTimer);
    swallowing = true;
    holding = true;
    const press = ++presses;
    pressedAt = timeOf(e);
    const ctx = context(e);
    paint(null);
    say("");
    showLayer(false);
    const x = e.clientX,
      y = e.clientY;
    // The program takes its screen shot once the page shows without our marks: at "start" when
    // it says `drawn`, else at the "drawn" that follows (or at the "stop", whichever comes first).
    // The remark itself starts at once either way. A press released before then posts only its
    // "stop".
    afterPaint(
      function (drawn) {
        if (!holding || press !== presses) return;
        ctx.drawn = drawn;
        owing++;
        post("start", ctx);
        setTimeout(function () {
          if (holding && press === presses) showBlip(x, y);
        }, 350);
      },
      function () {
        // Also after a release: the program waits for it before it reads the screen.
        if (press === presses) post("drawn");
      },
    );
  }

  function pressUp(e) {
    if (!swallowing || !e.isTrusted) return;
    swallow(e);
    swallowUntilSettled();
    if (!holding) return;
    hideBlip();
    if (TOP) say(armed ? HINT : "");
    endPress(e);
    if (owing > 0) owedTimer = setTimeout(giveUpOwed, 10000);
    reveal();
  }

  // The pointer events come first and the mouse events follow them: whichever arrives first
  // starts the remark, and both are kept from the page.
  window.addEventListener("pointerdown", pressDown, true);
  window.addEventListener("mousedown", pressDown, true);
  window.addEventListener("pointerup", pressUp, true);
  window.addEventListener("mouseup", pressUp, true);
  for (const name of ["click", "auxclick", "contextmenu", "dblclick"]) {
    window.addEventListener(
      name,
      function (e) {
        if (!swallowing) return;
        swallow(e);
        if (!holding) swallowUntilSettled();
      },
      true,
    );
  }
  for (const name of ["dragstart", "selectstart"]) {
    window.addEventListener(
      name,
      function (e) {
        if (swallowing) swallow(e);
      },
      true,
    );
  }
  window.addEventListener(
    "mousedown",
    function (e) {
      if (e.button === 1 && linkOf(e.target)) e.preventDefault();
    },
    true,
  );
  // A link opens a tab from the person's own click, or from a page's click within a second of
  // one (as window.open): a page clicking its links by itself, or making up a ctrl-click or a
  // middle click, gets no tab.
  function linkTab(e, a, focus) {
    e.preventDefault();
    e.stopPropagation();
    if (e.isTrusted || gestureNow()) openTab(a.href, focus);
    else refuseTab(a.href);
  }
  window.addEventListener(
    "auxclick",
    function (e) {
      if (e.button !== 1) return;
      const a = linkOf(e.target);
      if (a) linkTab(e, a, false);
    },
    true,
  );
  window.addEventListener(
    "click",
    function (e) {
      if (e.altKey || holding) return;
      const a = linkOf(e.target);
      if (!a) return;
      if (e.ctrlKey || e.metaKey) {
        linkTab(e, a, false);
        return;
      }
      const t = (a.getAttribute("target") || "").toLowerCase();
      if (t === "_blank" || t === "_new") linkTab(e, a, true);
    },
    true,
  );
  // A link that leaves the web (mailto:, an application's own scheme) or downloads goes on only
  // from the person's press, and one per press: the program refuses the others, but each refusal
  // it makes costs its own process and main loop. A page clicking such links by script is stopped
  // here instead, where it costs nothing. The companion script of the page's world stops the
  // clicks that never reach the window (a link outside the document) and tells of them.
  const PRESS_MS = 5000;
  let pressAt = -Infinity;
  let pressSpent = false;
  function notePress(e) {
    if (!e.isTrusted) return;
    pressAt = Date.now();
    pressSpent = false;
  }
  for (const name of ["pointerdown", "mousedown", "keydown", "touchstart"])
    window.addEventListener(name, notePress, true);
  function leavingLink(e) {
    const path = e.composedPath ? e.composedPath() : [];
    for (const n of path) {
      if (!(n instanceof HTMLAnchorElement || n instanceof HTMLAreaElement) || !n.hasAttribute("href")) continue;
      if (e.altKey || n.hasAttribute("download")) return { link: n, kind: "download" };
      if (!/^(https?|about|data|blob|javascript):$/i.test(n.protocol)) return { link: n, kind: "launch" };
      return null;
    }
    return null;
  }
  // Noted once a second at most, whatever the page does.
  const leaveNotedAt = { launch: -Infinity, download: -Infinity };
  function refuseLeave(url, kind) {
    const now = Date.now();
    if (typeof url !== "string" || !(kind in leaveNotedAt) || now - leaveNotedAt[kind] < 1000) return;
    leaveNotedAt[kind] = now;
    send("refused", { project: PROJECT, tab: TAB, kind: kind, url: cut(url, 300) });
  }
  window.addEventListener(
    "click",
    function (e) {
      if (swallowing) return;
      const leaving = leavingLink(e);
      if (!leaving) return;
      if (e.isTrusted || (Date.now() - pressAt < PRESS_MS && !pressSpent)) {
        pressSpent = true;
        return;
      }
      e.preventDefault();
      refuseLeave(leaving.link.href, leaving.kind);
    },
    true,
  );
  // "<kind> <address>", as the companion script of the page's world tells it.
  document.addEventListener("__pellowMarskRefused", function (e) {
    const d = typeof e.detail === "string" ? e.detail : "";
    const space = d.indexOf(" ");
    if (space > 0) refuseLeave(d.slice(space + 1), d.slice(0, space));
  });

  // The user's last click or key on the page (never one of a remark: those stop above).
  let gestureAt = -Infinity;
  function noteGesture(e) {
    if (!e.isTrusted) return;
    if (e.type === "keydown" && (e.key === "Alt" || e.key === "Shift" || e.key === "Control" || e.key === "Meta"))
      return;
    gestureAt = Date.now();
  }
  for (const name of ["click", "auxclick", "keydown", "pointerup", "touchend"])
    window.addEventListener(name, noteGesture, true);
  function gestureNow() {
    return Date.now() - gestureAt < 1000;
  }

  function replace() {
    placePins();
    if (armed && !holding && target) paint(target);
  }
  window.addEventListener("scroll", replace, true);
  window.addEventListener("resize", replace);
  function ready() {
    post("ready", { url: cut(location.href, URL_MAX), title: cut(document.title, TITLE_MAX) });
  }
  if (TOP) {
    window.addEventListener("load", function (e) {
      if (e.isTrusted) ready();
    });
    // Back and Forward may bring a page back from the page cache, with no load event.
    window.addEventListener("pageshow", function (e) {
      if (e.persisted && e.isTrusted) ready();
    });
  }
})();
