/*
 * Writes the French brief that tells an assistant where it is working and what is going on in the
 * project. `build_situation` first makes a head with the project and its domains, then a body of
 * optional sections: open tasks, declared services, runs, captures and the arbiter, with a pointer
 * to the notes at the end. A source that cannot be read or has nothing to say drops its part
 * instead of failing the brief. The small functions before it turn one record into one item, or
 * cut long text to a readable length.
 */
#include "tasks/situation.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "projects/attachments.hpp"
#include "projects/documents.hpp"
#include "projects/prefs.hpp"
#include "projects/projects.hpp"
#include "tasks/captures.hpp"

namespace pm {

namespace {

// Sort key for the open tasks, lowest first: running work leads, then what is blocked. Only the
// order of the numbers counts; 9 puts any other state last.
int state_rank(TaskState s) {
  switch (s) {
    case TaskState::EnCours:
      return 0;
    case TaskState::Bloquee:
      return 1;
    case TaskState::Cadrage:
      return 2;
    case TaskState::AValider:
      return 3;
    case TaskState::EnAttente:
      return 4;
    default:
      return 9;
  }
}

std::string pad_to(const std::string& s, std::size_t width) {
  // Counted in characters, because an accented letter takes two bytes in UTF-8 and a byte count
  // would pad too little. "en_cours" padded to 10 gets two spaces. The test on `n` also keeps the
  // unsigned `width - n` from wrapping.
  std::size_t n = char_count(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string status_word(const Service& s, const ServiceStatus& st) {
  if (s.kind == Kind::Service) {
    if (!st.running) return "arrêté";
    if (st.ready == false) return "démarrage";
    // The detected port wins over the declared one: declared 3000 and detected 3001 gives "prêt
    // :3001". With neither, the word is "lancé".
    auto port = st.detected_port ? st.detected_port : s.port;
    return port ? "prêt :" + std::to_string(*port) : "lancé";
  }
  // From here on it is a command. Running is tested first, so the exit code of an earlier launch
  // is not reported while a new one is under way.
  if (st.running) return "en cours";
  if (!st.last_exit) return "jamais lancée";
  if (*st.last_exit == 0) return "réussie";
  return "échouée (" + std::to_string(*st.last_exit) + ")";
}

// A missing key and a value that is not a string both give the empty string, which lets the caller
// try its next key; `get` would throw on the wrong type.
std::string json_text(const ojson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Cuts to `max` characters, goes back to the last space, strips trailing punctuation and adds an
// ellipsis. "Fix the login, then test" with 16 is first cut to "Fix the login, t", then ends as
// "Fix the login…". Without a space the word itself is cut, and the ellipsis comes on top of
// `max`. Text that fits is only trimmed.
std::string shorten_at_word(std::string_view text, std::size_t max) {
  std::string t = trim(text);
  if (char_count(t) <= max) return t;
  std::string prefix = take_chars(t, max);
  if (auto sp = prefix.rfind(' '); sp != std::string::npos) prefix.resize(sp);
  while (!prefix.empty() && std::string_view(" ,.:;").find(prefix.back()) != std::string_view::npos) prefix.pop_back();
  return prefix + "\xE2\x80\xA6";
}

std::string first_text_line(std::string_view text) {
  std::string trimmed = trim(text);
  // `rest` is a view into `text` starting at its first visible character. Empty text is handled
  // apart, since searching for an empty string would answer position 0.
  std::string_view rest = trimmed.empty() ? std::string_view() : text.substr(text.find(trimmed));
  // Skips a front matter block: the 4 covers the newline and the three dashes that close it.
  // "---\nid: a\n---\nText" leaves "\nText". An unclosed block is not skipped, and its first line
  // then counts as text.
  if (starts_with(rest, "---")) {
    auto close = rest.find("\n---", 3);
    if (close != std::string_view::npos) rest.remove_prefix(close + 4);
  }
  std::string candidate;
  bool found = false;
  std::size_t start = 0;
  while (!found && start <= rest.size()) {
    auto nl = rest.find('\n', start);
    std::string_view line = rest.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string t = trim(line);
    // Headings are passed over, so a note that opens with "# Billing" is described by the line
    // below it.
    if (!t.empty() && t[0] != '#') {
      candidate = t;
      found = true;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!found) return "";
  std::size_t cut = candidate.size();
  // Gathers whole sentences until one ends at byte 60 or later; failing that, the last end found
  // is the cut. "Billing. Invoices and refunds. Beta" is cut after 30 bytes and loses "Beta". A
  // mark ends a sentence only before a space or at the end of the line, so "v1.2" does not count.
  // With no end at all the line stays whole, up to the 160 characters below.
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    char c = candidate[i];
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == candidate.size() || candidate[i + 1] == ' ')) {
      if (i + 1 >= 60) {
        last = i + 1;
        break;
      }
      last = i + 1;
    }
  }
  if (last) cut = *last;
  return shorten_at_word(std::string_view(candidate).substr(0, cut), 160);
}

std::vector<Task> open_tasks(const std::vector<Task>& tasks) {
  std::vector<Task> out;
  for (const auto& t : tasks)
    if (!task_state_closed(t.state)) out.push_back(t);
  return out;
}

// The id in brackets is what the brief tells its reader to hand to `service_start`. The command
// text is added for commands only, as in "Tests [tests] commande réussie — npm test".
std::string service_item(const Service& s, const ServiceStatus& st) {
  std::string out =
      s.name + " [" + s.id + "] " + (s.kind == Kind::Service ? "service" : "commande") + " " + status_word(s, st);
  std::string command = trim(s.command);
  if (s.kind != Kind::Service && !command.empty()) out += " — " + shorten_at_word(command, 60);
  return out;
}

std::string run_item(const RunRecord& r) {
  // A run without a code has not ended yet; code 2 gives "ÉCHOUÉE (2)".
  std::string word = !r.code ? "en cours" : *r.code == 0 ? "terminée (0)" : "ÉCHOUÉE (" + std::to_string(*r.code) + ")";
  return r.name + " [" + r.id + "] " + word;
}

std::string build_situation(const AppHandle& app, const std::string& project_id) {
  auto store = app->state<Store>();
  auto sup = app->state<Supervisor>();
  // A project is found only through a store, so the `if (project)` tests below also guarantee that
  // `*store` can be read.
  std::optional<Project> project = store ? find_project(*store, project_id) : std::nullopt;
  std::string tasks_setting = project ? project_tasks_setting(*app, project_id) : std::string();
  // Stays false without a project. It also steers the wording further down, so that the brief
  // names the `task_*` tools only where tasks are in use.
  bool tasks_on = tasks_setting == "on" || tasks_setting == "fork";

  std::string head;
  if (project) {
    head += "Tu réponds depuis pellow-marsk, le poste de travail du projet « " + project->name + " » (" +
            project->path + ").\n";
    head +=
        "pellow-marsk tient les tâches, les captures, les services, les notes et les\n"
        "domaines de ce projet : quand on dit « la tâche », « le service » ou « les\n"
        "notes », c'est de ça qu'il s'agit. Le travail vit dans des fichiers du dépôt,\n"
        "sous .pellow-marsk/.\n"
        "\n";

    if (auto domains = domains_read(*store, project_id); domains.ok() && !domains->empty()) {
      head += tasks_on ? "Zones de ce projet, à donner en `domain` quand tu crées une tâche :\n"
                       : "Zones de ce projet — le vocabulaire pour dire de quoi on parle :\n";
      for (const auto& d : *domains) {
        // The description comes from the note, else the memory, else the plain name.
        std::string descriptor = first_text_line(json_text(d, "note"));
        if (descriptor.empty()) descriptor = first_text_line(json_text(d, "memory"));
        if (descriptor.empty()) descriptor = json_text(d, "name");
        head += "  " + pad_to(json_text(d, "id"), 12) + " " + descriptor + "\n";
      }
      if (tasks_on)
        head +=
            "Plusieurs zones sur une même tâche sont normales : ce n'est pas une\n"
            "raison de la scinder. Aucune si tu ne sais pas — mieux vaut vide que faux.\n";
      head += "\n";
    }
  }

  std::string body;
  // Puts a blank line between sections and none before the first. That relies on each text passed
  // in ending with its own newline.
  auto section = [&](const std::string& text) {
    if (!body.empty()) body += "\n";
    body += text;
  };

  if (project && tasks_on) {
    auto open = open_tasks(list_tasks(*store, project_id));
    // Sorted before the list is cut to 12, so running and blocked tasks are the last to be left
    // out. The stable sort keeps the order of `list_tasks` within one state. With 15 open tasks,
    // 12 are listed and the closing line announces 3 more.
    std::stable_sort(open.begin(), open.end(),
                     [](const Task& a, const Task& b) { return state_rank(a.state) < state_rank(b.state); });
    std::string s =
        "Les tâches de ce projet passent par les outils `task_*` — jamais par un\n"
        "fichier écrit à la main, ils tiennent le format et le vocabulaire d'états.\n"
        "Ton moteur propose aussi les siennes (TaskCreate, TaskUpdate…) : ce ne sont\n"
        "pas celles-ci, rien de ce qu'on y écrit n'apparaît dans ce projet. Quand on\n"
        "te rappelle de t'en servir, c'est `task_create` qu'il faut entendre.\n";
    if (!open.empty()) {
      s += "Tâches ouvertes :\n";
      for (std::size_t i = 0; i < open.size() && i < 12; ++i)
        s += "  " + pad_to(task_state_name(open[i].state), 10) + " " + open[i].id + "  " +
             shorten_at_word(open[i].title, 70) + "\n";
      if (open.size() > 12)
        s += "  … et " + std::to_string(open.size() - 12) +
             " autres — la liste complète est dans .pellow-marsk/tasks/\n";
    }
    section(s);
  }

  if (project && sup) {
    if (auto services = load_services(*store, project_id); services.ok() && !services->empty()) {
      auto statuses = service_statuses(*sup, project_id, *services);
      std::string items;
      // Services and statuses are matched by position, and the loop stops at the shorter of the
      // two.
      for (std::size_t i = 0; i < services->size() && i < statuses.size(); ++i)
        items += (i ? " · " : "") + service_item((*services)[i], statuses[i]);
      section("Services et commandes déclarés : " + items +
              "\n"
              "Ne lance jamais rien de déclaré depuis le shell : passe par service_start,\n"
              "avec l'identifiant entre crochets — services ET commandes, la commande\n"
              "écrite ci-dessus est exactement celle qu'il lancera. C'est le seul endroit\n"
              "qui sache ce qui tourne déjà, et une commande shell qui reprend une\n"
              "déclaration est refusée.\n");
    }
  }

  // Does not ask for a project: runs are kept by the supervisor, so they are reported even when
  // the project is not found.
  if (sup) {
    auto runs = runs_list_collect(*sup, project_id);
    if (!runs.empty()) {
      std::string items;
      for (std::size_t i = 0; i < runs.size(); ++i) items += (i ? " · " : "") + run_item(runs[i]);
      section("Commandes lancées : " + items + "\nLeur sortie se lit avec service_logs et cet identifiant.\n");
    }
  }

  if (project) {
    if (auto captures = captures_list(*store, project_id); captures.ok() && !captures->empty())
      section("Captures non triées : " + std::to_string(captures->size()) +
              " — une remarque et le contexte attrapé avec elle\n"
              "(l'endroit visé, une photo). Le fil lisible est .pellow-marsk/captures.md,\n"
              "les photos à côté. Elles attendent un humain : va les lire si la question\n"
              "s'y rapporte, ne les devine pas.\n");

    auto settings = settings_read(*store, project_id);
    // `count` is asked first because `[]` would insert the missing key.
    std::string arbiter = settings.count("arbiter") ? trim(settings["arbiter"]) : std::string();
    if (!arbiter.empty()) {
      std::string s = "Arbitre technique de ce projet : " + arbiter +
                      ".\n"
                      "Les décisions structurelles — architecture, dépendances, schéma de\n"
                      "données, choix de bibliothèque, découpage des domaines — ne se prennent\n"
                      "pas dans cette conversation. ";
      s += tasks_on ? "Tu t'arrêtes, et tu ouvres une tâche en `bloquee` avec `task_create` puis\n"
                      "`task_set_state`, contenant ce qui coince et ce que tu ferais. Elle vit\n"
                      "dans le dépôt : c'est par là qu'elle arrivera sous ses yeux.\n"
                    : "Tu t'arrêtes, et tu écris ce qui coince et ce que tu ferais, pour que ce\n"
                      "soit transmissible tel quel.\n";
      s += "Ce n'est pas un échec et ce n'est pas une permission qu'on te retire :\n"
           "c'est la bonne réponse quand la question dépasse ce qu'on t'a demandé.\n";
      section(s);
    }
  }

  // Reached when no section was added, so "Situation :" is never followed by nothing.
  if (body.empty()) body = "Rien en cours.\n";
  std::string brief = head + "Situation :\n" + body;

  // Added after the body is settled, so notes alone still leave "Rien en cours." in place. The
  // brief gives the path of the notes, not their content.
  if (project) {
    if (auto notes = read_notes(*store, project_id); notes.ok() && !trim(*notes).empty())
      brief +=
          "\n"
          "Notes en vrac de l'utilisateur : .pellow-marsk/notes.md — idées, bugs,\n"
          "envies. Va les lire quand la question s'y rapporte, ne les devine pas.\n";
  }
  return brief;
}

}  // namespace pm
