/*
 * Checks the French text that describes a project to an agent: its introduction, then domains,
 * tasks, services, runs, captures and notes as far as there are any. The first two tests build a
 * real project, through files on disk or through running processes, and compare the text the
 * command returns, mostly word for word, so a change of wording has to be made here too. The last
 * test calls the helpers that phrase one service or run and shorten long text, with values made by
 * hand.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "proc_util.hpp"
#include "tasks/situation.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// A failed call is recorded as a test failure and gives an empty string, so the test goes on and
// its comparisons fail as well.
std::string brief(Harness& h, const std::string& id) {
  auto r = h.call("situation", {{"projectId", id}});
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r->get<std::string>() : "";
}

const std::string kIntro =
    "pellow-marsk tient les tâches, les captures, les services, les notes et les\n"
    "domaines de ce projet : quand on dit « la tâche », « le service » ou « les\n"
    "notes », c'est de ça qu'il s'agit. Le travail vit dans des fichiers du dépôt,\n"
    "sous .pellow-marsk/.\n"
    "\n";

// Writes a task with front matter only. `updated` is given by the caller because it decides the
// order in the text.
void task_file(const fs::path& root, const std::string& id, const std::string& state, const std::string& updated,
               const std::string& title = "Titre") {
  write_file(root / ".pellow-marsk" / "tasks" / (id + ".md"),
             "---\nid: " + id + "\ntitle: " + title + "\nstate: " + state + "\nupdated: " + updated + "\n---\n");
}

}  // namespace

TEST(Situation, GoldenTexts) {
  Harness h;
  // An unknown project is no error here: the text shrinks to an empty situation, without the
  // introduction.
  EXPECT_EQ(brief(h, "nope"), "Situation :\nRien en cours.\n");

  fs::path root = h.env.dir.path / "shop";
  auto id = h.add_project(root);
  std::string bare = brief(h, id);
  EXPECT_EQ(bare, "Tu réponds depuis pellow-marsk, le poste de travail du projet « shop » (" + root.string() + ").\n" +
                      kIntro + "Situation :\nRien en cours.\n");
  // One line for the project, five from the introduction counting its blank line, and two for the
  // situation make 8.
  EXPECT_EQ(std::count(bare.begin(), bare.end(), '\n'), 8);

  // Notes holding nothing but blanks count as no notes, so the text must not change by a single
  // byte.
  write_file(root / ".pellow-marsk" / "notes.md", " \n\n ");
  EXPECT_EQ(brief(h, id), bare);

  // Thirteen open tasks, one more than the list will show. Their minutes run from 10 to 22, so
  // t112 is the newest and t100 the oldest; t105 alone is running.
  for (int i = 0; i < 13; ++i)
    task_file(root, "t" + std::to_string(100 + i), i == 5 ? "en_cours" : "en_attente",
              "2026-01-01T10:" + std::to_string(10 + i) + ":00");
  task_file(root, "closed", "terminee", "2027");
  EXPECT_EQ(brief(h, id), bare);  // tasks not enabled
  // "On" with a capital doesn't enable tasks, while " on " further down does: blanks are trimmed
  // but case counts. The arbiter is shown even with tasks off, and its name is trimmed.
  write_file(root / ".pellow-marsk" / "settings.json", R"({"tasks": "On", "arbiter": " Ana "})");
  std::string off = brief(h, id);
  EXPECT_EQ(off.find("Tâches"), std::string::npos);
  EXPECT_NE(off.find("Arbitre technique de ce projet : Ana.\n"), std::string::npos);
  EXPECT_NE(off.find("pas dans cette conversation. Tu t'arrêtes, et tu écris ce qui coince"), std::string::npos);

  write_file(root / ".pellow-marsk" / "settings.json", R"({"tasks": " on "})");
  write_file(root / ".pellow-marsk" / "notes.md", "idée");
  // The first note starts with front matter and a heading, which are both skipped. Its first
  // sentence is short, so the next one is added, and "Reste." is left out. The second note has
  // only a heading, so the domain's name stands in for it.
  write_file(
      root / ".pellow-marsk" / "domains.json",
      R"({"domains":[{"id":"ui","name":"Interface","note":"---\na: b\n---\n# Titre\n\nUne phrase courte. Une autre qui dépasse la limite des soixante octets. Reste."},)"
      R"({"id":"identifiant-long","name":"Nom seul","note":"# rien"}]})");
  std::string on = brief(h, id);
  std::string expected = "Tu réponds depuis pellow-marsk, le poste de travail du projet « shop » (" + root.string() +
                         ").\n" + kIntro +
                         "Zones de ce projet, à donner en `domain` quand tu crées une tâche :\n"
                         "  ui           Une phrase courte. Une autre qui dépasse la limite des soixante octets.\n"
                         "  identifiant-long Nom seul\n"
                         "Plusieurs zones sur une même tâche sont normales : ce n'est pas une\n"
                         "raison de la scinder. Aucune si tu ne sais pas — mieux vaut vide que faux.\n"
                         "\n"
                         "Situation :\n"
                         "Les tâches de ce projet passent par les outils `task_*` — jamais par un\n"
                         "fichier écrit à la main, ils tiennent le format et le vocabulaire d'états.\n"
                         "Ton moteur propose aussi les siennes (TaskCreate, TaskUpdate…) : ce ne sont\n"
                         "pas celles-ci, rien de ce qu'on y écrit n'apparaît dans ce projet. Quand on\n"
                         "te rappelle de t'en servir, c'est `task_create` qu'il faut entendre.\n"
                         "Tâches ouvertes :\n"
                         "  en_cours   t105  Titre\n";
  // The running task has been written already, whatever its date, and the waiting ones follow from
  // newest to oldest. Leaving out t105 and t100 gives 11 lines here, 12 with the running one, so
  // one open task is left for the "autres" line. The closed task isn't counted.
  for (int i = 12; i >= 0; --i)
    if (i != 5 && i != 0) expected += "  en_attente t" + std::to_string(100 + i) + "  Titre\n";
  expected +=
      "  … et 1 autres — la liste complète est dans .pellow-marsk/tasks/\n"
      "\n"
      "Notes en vrac de l'utilisateur : .pellow-marsk/notes.md — idées, bugs,\n"
      "envies. Va les lire quand la question s'y rapporte, ne les devine pas.\n";
  EXPECT_EQ(on, expected);
}

TEST(Situation, ServicesRunsAndCapturesAsTheSupervisorHasThem) {
  Harness h;
  TestProject p(h, "shop");
  // Listening on port 0 lets the system choose a free port, so the test can't collide with
  // something already running. The port is known only from the line the server prints.
  const std::string listener =
      "exec node -e \"require('http').createServer((q,s)=>s.end('ok')).listen(0,'127.0.0.1',function(){"
      "console.log('ready on http://localhost:'+this.address().port)})\"";
  json services = json::array({svc("web", listener, {{"name", "Site"}}), svc("api", "sleep 30", {{"name", "API"}}),
                               svc("test", "echo rouge; exit 1", {{"name", "Tests"}, {"kind", "check"}}),
                               svc("lint", "  npm run lint ", {{"name", "Lint"}, {"kind", "check"}})});
  ASSERT_EQ(h.text("services_write", {{"projectId", p.id}, {"services", services}}), "null");
  // The fourth service, lint, is left out on purpose: it must be described as never launched.
  for (int i : {0, 1, 2}) ASSERT_EQ(p.start(services[i]), R"({"outcome":"started"})");
  p.stop("api");
  // The check must have ended before the text is asked for, or it would show as still running,
  // without its exit code.
  ASSERT_TRUE(p.ended(services[2]));
  std::string port;
  // The port is kept from inside the poll because the expected text needs it. Waiting for `ready`
  // as well avoids catching the service while it is still starting.
  ASSERT_TRUE(eventually(
      [&] {
        auto st = p.status(json::array({services[0]}))[0];
        if (st["ready"] == true && st["detectedPort"].is_number()) port = st["detectedPort"].dump();
        return !port.empty();
      },
      10000));

  // With `wait` the answer comes after the command has ended, so exit code 3 is settled. The next
  // run doesn't wait and is still going when the text is built.
  auto failed = h.call("run_start", {{"projectId", p.id}, {"name", "build"}, {"command", "exit 3"}, {"wait", true}});
  ASSERT_TRUE(failed.ok()) << failed.error();
  auto going = h.call("run_start", {{"projectId", p.id}, {"name", "watch"}, {"command", "sleep 30"}});
  ASSERT_TRUE(going.ok()) << going.error();
  ASSERT_TRUE(
      h.call("capture_create", {{"projectId", p.id}, {"capture", {{"text", "le bouton déborde"}}}, {"stamp", "S1"}})
          .ok());

  std::string b = brief(h, p.id);
  // Only the part from "Situation :" is compared, the introduction being covered above. If that
  // heading were missing, find would give npos and substr would throw.
  EXPECT_EQ(b.substr(b.find("Situation :\n")),
            "Situation :\n"
            "Services et commandes déclarés : Site [web] service prêt :" +
                port +
                " · API [api] service arrêté · Tests [test] commande échouée (1) — echo rouge; exit 1"
                " · Lint [lint] commande jamais lancée — npm run lint\n"
                "Ne lance jamais rien de déclaré depuis le shell : passe par service_start,\n"
                "avec l'identifiant entre crochets — services ET commandes, la commande\n"
                "écrite ci-dessus est exactement celle qu'il lancera. C'est le seul endroit\n"
                "qui sache ce qui tourne déjà, et une commande shell qui reprend une\n"
                "déclaration est refusée.\n"
                "\n"
                "Commandes lancées : watch [" +
                (*going)["id"].get<std::string>() + "] en cours · build [" + (*failed)["id"].get<std::string>() +
                "] ÉCHOUÉE (3)\n"
                "Leur sortie se lit avec service_logs et cet identifiant.\n"
                "\n"
                "Captures non triées : 1 — une remarque et le contexte attrapé avec elle\n"
                "(l'endroit visé, une photo). Le fil lisible est .pellow-marsk/captures.md,\n"
                "les photos à côté. Elles attendent un humain : va les lire si la question\n"
                "s'y rapporte, ne les devine pas.\n");
}

TEST(Situation, ItemsAndShortening) {
  Service web{"web", "Site", "", "npm run dev", 5173, "", Kind::Service, {}};
  Service check{"test", "Tests", "", "  npm test  ", std::nullopt, "", Kind::Check, {}};
  ServiceStatus running;
  running.running = true;
  ServiceStatus stopped;
  struct Case {
    Service s;
    ServiceStatus st;
    std::string want;
  };
  // Takes its argument by value, changes the copy and returns it, so each row starts from the same
  // unchanged base.
  auto with = [](auto s, auto f) {
    f(s);
    return s;
  };
  // A detected port wins over the declared one, 3000 over 5173, and with neither the service is
  // just "lancé". The exit code matters for a check only: a stopped service with code 1 is merely
  // "arrêté". Only checks quote their command, trimmed.
  std::vector<Case> cases = {
      {web, running, "Site [web] service prêt :5173"},
      {web, with(running, [](auto& s) { s.detected_port = 3000; }), "Site [web] service prêt :3000"},
      {web, with(running, [](auto& s) { s.ready = false; }), "Site [web] service démarrage"},
      {with(web, [](auto& s) { s.port.reset(); }), running, "Site [web] service lancé"},
      {web, with(stopped, [](auto& s) { s.last_exit = 1; }), "Site [web] service arrêté"},
      {check, with(stopped, [](auto& s) { s.last_exit = 1; }), "Tests [test] commande échouée (1) — npm test"},
      {check, with(stopped, [](auto& s) { s.last_exit = 0; }), "Tests [test] commande réussie — npm test"},
      {check, stopped, "Tests [test] commande jamais lancée — npm test"},
      {check, running, "Tests [test] commande en cours — npm test"},
  };
  for (const auto& c : cases) EXPECT_EQ(service_item(c.s, c.st), c.want);
  // These three differ only in the exit code: nonzero is a failure, 0 an end, and none at all
  // means still running.
  EXPECT_EQ(run_item({"run-1", "build", false, 2}), "build [run-1] ÉCHOUÉE (2)");
  EXPECT_EQ(run_item({"run-1", "build", false, 0}), "build [run-1] terminée (0)");
  EXPECT_EQ(run_item({"run-1", "build", false, std::nullopt}), "build [run-1] en cours");

  // With no space to cut at, the word is cut at the limit itself. The ellipsis is added after the
  // cut, so the result can be longer than the limit.
  EXPECT_EQ(shorten_at_word(std::string(71, 'a'), 70), std::string(70, 'a') + "…");
  EXPECT_EQ(shorten_at_word("  court  ", 70), "court");
  // The first 12 characters are "un deux, tro". The cut goes back to the last space, leaving "un
  // deux,", and the comma is dropped before the ellipsis.
  EXPECT_EQ(shorten_at_word("un deux, trois quatre", 12), "un deux…");
  // The "!" has no space after it, so it doesn't end the sentence and the whole line is kept.
  EXPECT_EQ(first_text_line("\n\n# T\n\n  Une ligne!Sans fin  \n"), "Une ligne!Sans fin");
  EXPECT_EQ(first_text_line("# seul\n#x"), "");
  // "Courte." is too short to stand alone, so the next sentence is added whole, and the text stops
  // before "Fin.".
  EXPECT_EQ(first_text_line("Courte. " + std::string(70, 'b') + ". Fin."), "Courte. " + std::string(70, 'b') + ".");
}
