// Development harness only (never built into dist): a stand-in for the native shell's
// window.__PM__, answering the launcher's and the onboarding's commands from fixtures.
// Query: fx=onboarding|twenty|many|empty, theme=dark|light, lang=en|fr.
(function () {
  var q = new URLSearchParams(location.search);
  var fx = q.get("fx") || "twenty";
  localStorage.setItem("theme", q.get("theme") || "dark");
  localStorage.setItem("locale", q.get("lang") || "en");
  var DAY = 86400000;
  var now = Date.now();

  function hash(s) {
    var h = 2166136261;
    for (var i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 16777619) >>> 0;
    return h;
  }
  function id(path) {
    return ("0000000" + hash(path).toString(16)).slice(-8) + ("0000000" + hash(path + "#").toString(16)).slice(-8);
  }
  function project(name, path, group, ageDays, extra) {
    var p = {
      id: id(path),
      path: path,
      name: name,
      status: "active",
      createdAt: now - 400 * DAY,
      lastOpenedAt: ageDays === null ? null : now - ageDays * DAY,
      missing: false,
      accent: hash(name) % 12,
      group: group,
    };
    for (var k in extra || {}) p[k] = extra[k];
    return p;
  }

  var projects = [];
  if (fx === "twenty" || fx === "onboarding") {
    var H = "/home/ada/code/";
    projects = [
      project("pellow-site", H + "clients/pellow/pellow-site", "Clients", 0),
      project("api-gateway", H + "platform/api-gateway", "Platform", 0.5),
      project("my-app.next", H + "my-app.next", "", 1),
      project("billing-service", H + "platform/billing-service", "Platform", 2),
      project(
        "Atelier Mercier — boutique en ligne et catalogue des collections d'automne",
        H + "clients/atelier-mercier/boutique-en-ligne-et-catalogue-automne-2025",
        "Clients",
        3,
      ),
      project("docs", H + "platform/docs", "Platform", 4, { missing: true }),
      project("design-tokens", H + "platform/design-tokens", "Platform", 6),
      project("Été 2025", H + "perso/ete-2025", "Perso", 9),
      project("harbor", "/srv/work/very/deeply/nested/folders/for/testing/the/truncation/of/long/paths/harbor", "Clients", 12),
      project("notes", H + "perso/notes", "Perso", 15),
      project("zoe-portfolio", H + "clients/zoe/portfolio", "Clients", 21),
      project("infra", H + "platform/infra", "Platform", 28),
      project("cli-tools", H + "perso/cli-tools", "", 31),
      project("garden", H + "perso/garden", "Perso", 45),
      project("kiosk", H + "clients/kiosk", "Clients", 70),
      project("old-blog", H + "perso/old-blog", "Perso", 400),
      project("sandbox", H + "sandbox", "", null),
      project("legacy-crm", H + "clients/legacy-crm", "Clients", 200, { status: "archived" }),
      project("experiments", H + "perso/experiments", "", 90, { status: "archived" }),
      project("prototype-v1", H + "platform/prototype-v1", "Platform", 500, { status: "archived" }),
    ];
  } else if (fx === "many") {
    var words = ["alpha", "bravo", "cedar", "delta", "ember", "fjord", "garnet", "harbor", "indigo", "juniper", "kepler", "lumen"];
    var groups = ["", "Clients", "Platform", "Perso", "Archive 2024", "Labs"];
    for (var i = 0; i < 500; i++) {
      var name = words[i % 12] + "-" + words[(i * 7) % 12] + "-" + i;
      projects.push(project(name, "/home/ada/code/" + groups[i % 6].toLowerCase() + "/" + name, groups[i % 6], i * 0.37));
    }
  }

  var icons = {};
  function svgIcon(color, shape) {
    var svg =
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">' +
      (shape === "circle"
        ? '<circle cx="16" cy="16" r="13" fill="' + color + '"/><circle cx="16" cy="16" r="5" fill="#fff"/>'
        : '<rect x="3" y="3" width="26" height="26" rx="7" fill="' + color + '"/><path d="M10 21l6-10 6 10z" fill="#fff"/>') +
      "</svg>";
    return "data:image/svg+xml;base64," + btoa(svg);
  }
  if (projects.length && fx !== "many") {
    icons[projects[0].id] = { src: svgIcon("#5b7cfa", "circle"), custom: true };
    icons[projects[1].id] = { src: svgIcon("#e4572e", "rect"), custom: false };
    icons[projects[6].id] = { src: svgIcon("#2bb673", "circle"), custom: false };
  }

  var prefs = fx === "onboarding" ? {} : { personName: "Ada Lovelace", personProfile: "dev" };
  function list() {
    return projects.map(function (p) {
      return Object.assign({}, p);
    });
  }
  function find(pid) {
    return projects.find(function (p) {
      return p.id === pid;
    });
  }
  var handlers = {
    prefs_read: function () {
      return Object.assign({}, prefs);
    },
    prefs_write: function (a) {
      if (a.value.trim()) prefs[a.key] = a.value.trim();
      else delete prefs[a.key];
      return Object.assign({}, prefs);
    },
    about: function () {
      return new Promise(function (resolve) {
        setTimeout(
          function () {
            resolve({
              version: "0.1.0",
              claude: { ok: true, detail: "/home/ada/.local/bin/claude", fix: "" },
              node: {
                ok: false,
                detail: "not found",
                fix: "The ACP adapter runs on Node. Install it from https://nodejs.org, then restart pellow-marsk.",
              },
            });
          },
          q.get("slowAbout") ? 60000 : 150,
        );
      });
    },
    avatar_read: function () {
      return null;
    },
    avatar_pick: function () {
      return null;
    },
    list_projects: list,
    get_project: function (a) {
      return find(a.id) || null;
    },
    project_icon: function (a) {
      return icons[a.projectId] || { src: null, custom: false };
    },
    open_project: function (a) {
      var p = find(a.id);
      if (!p) throw "projet inconnu : " + a.id;
      p.lastOpenedAt = Date.now();
      return { focusedElsewhere: false, project: Object.assign({}, p) };
    },
    set_project_group: function (a) {
      find(a.id).group = a.group.trim().slice(0, 40);
      return list();
    },
    set_project_status: function (a) {
      find(a.id).status = a.status;
      return list();
    },
    rename_project: function (a) {
      if (a.name.trim()) find(a.id).name = a.name.trim();
      return list();
    },
    rename_project_group: function (a) {
      projects.forEach(function (p) {
        if (p.group === a.from) p.group = a.to.trim().slice(0, 40);
      });
      return list();
    },
    forget_project: function (a) {
      projects = projects.filter(function (p) {
        return p.id !== a.id;
      });
      return list();
    },
  };
  window.__PM__ = {
    label: "launcher",
    invoke: function (cmd, args) {
      var h = handlers[cmd];
      try {
        return Promise.resolve(h ? h(args || {}) : null);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen: function () {
      return 1;
    },
    unlisten: function () {},
  };
})();
