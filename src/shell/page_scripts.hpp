#pragma once
// The scripts the shell puts into its own pages at document start. Words in capitals are
// filled in per view: TRUSTED (the origins that get the bridge), LABEL (the window's label),
// DOUBLECLICKMS (the desktop's double-click time) and PROBE (the benchmarks' first-paint report,
// or nothing).

namespace pm::gtk {

// Injected at document start into the top frame of the program's own views. It gives the page
// `window.__PM__`, routes alert and confirm to native dialogs and sends outside links to the
// system's opener. A page from another origin gets none of it.
constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (window.__PM__ || TRUSTED.indexOf(location.origin) < 0) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.pm) return;
  var pm = handlers.pm, dialog = handlers.pm_dialog, opener = handlers.pm_open;
  function errorText(e) { return e && e.message ? String(e.message) : String(e); }
  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return pm.postMessage(message).then(function (text) {
      var r = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(r, "err")) throw r.err;
      return r.ok;
    }, function (e) { throw errorText(e); });
  }
  var subs = new Map(), next = 1;
  function listen(event, cb) {
    var id = next++;
    subs.set(id, { event: String(event), cb: cb });
    return id;
  }
  function unlisten(id) { subs.delete(id); }
  function emit(event, payload) {
    subs.forEach(function (s) {
      if (s.event !== event) return;
      try { s.cb(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  // The shell sends the events of a frame together, in order, as [[event, payload], ...]: every
  // listener hears each one as if it had come alone, all within one task.
  Object.defineProperty(window, "__PM_EMIT__", { value: emit });
  Object.defineProperty(window, "__PM_EMIT_BATCH__", {
    value: function (list) {
      for (var i = 0; i < list.length; i++) emit(list[i][0], list[i][1]);
    },
  });
  Object.defineProperty(window, "__PM__", {
    value: Object.freeze({ label: LABEL, doubleClickMs: DOUBLECLICKMS, invoke: invoke, listen: listen, unlisten: unlisten }),
  });
  window.alert = function (text) {
    dialog.postMessage(JSON.stringify({ kind: "message", text: text === undefined ? "" : String(text) }));
  };
  window.confirm = function (text) {
    return dialog.postMessage(JSON.stringify({ kind: "confirm", text: text === undefined ? "" : String(text) }))
      .then(function (r) { return r === "true"; }, function () { return false; });
  };
  document.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [], link = null;
    for (var i = 0; i < path.length; i++) if (path[i] && path[i].tagName === "A") { link = path[i]; break; }
    if (!link || !link.href) return;
    if (!(link.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var scheme;
    try { scheme = new URL(link.href).protocol; } catch (err) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(scheme) < 0) return;
    e.preventDefault();
    opener.postMessage(link.href);
  });
  PROBE
})();)JS";

constexpr const char* kProbeScript = R"JS(window.addEventListener("load", function () {
    requestAnimationFrame(function () { requestAnimationFrame(function () { handlers.pm_probe.postMessage("painted"); }); });
  });)JS";

}  // namespace pm::gtk
