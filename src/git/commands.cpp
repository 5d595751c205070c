#include "core/commands.hpp"

#include <functional>
#include <memory>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "git/git.hpp"
#include "projects/projects.hpp"

namespace pm {

namespace {

// The folder of a command that names one repository, resolved before any blocking work.
Result<fs::path> folder_of(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto repo = TRY(a.str("repo"));
  return repo_folder(*store, id, repo);
}

// The full hash of HEAD; "" on an unborn branch or when git cannot tell.
std::string head_of(const fs::path& folder) {
  auto head = run_git(folder, {"rev-parse", "--verify", "--quiet", "HEAD"});
  return head.ok() ? trim(*head) : std::string();
}

// A lock file that a stopped git could not remove blocks every later change there: name it.
std::string lock_note(const fs::path& folder) {
  auto dir = run_git(folder, {"rev-parse", "--absolute-git-dir"});
  if (!dir.ok()) return "";
  fs::path lock = fs::path(trim(*dir)) / "index.lock";
  std::error_code ec;
  if (!fs::exists(lock, ec)) return "";
  return " git left " + lock.string() + " behind: remove it once no other git runs there.";
}

// Where the branch went while a stopped change ran, if it moved at all.
std::string moved_note(const fs::path& folder, const std::string& before) {
  std::string after = head_of(folder);
  if (after == before) return "";
  return " The branch had already moved to " + after.substr(0, 7) + ".";
}

// A commit, push or pull as one queued, cancellable change of the repository.
Result<ojson> change_run(Args& a, const fs::path& folder, const std::string& kind, const std::string& phrase,
                         std::function<Result<ojson>()> body,
                         std::function<std::string(const std::string& before)> state) {
  auto runs = TRY(a.state<GitRuns>("runs"));
  auto run_id = TRY(a.opt_str("runId")).value_or("");
  AppHandle app = a.app();
  return blocking(phrase, [app, runs, run_id, folder, kind, body, state]() -> Result<ojson> {
    auto before = std::make_shared<std::string>();
    GitEmit emit = [app](const std::string& event, const ojson& payload) {
      if (app) (void)app->emit(event, payload);
    };
    return run_git_change(
        *runs, emit, run_id, folder, kind,
        [&]() -> Result<ojson> {
          *before = head_of(folder);
          return body();
        },
        [&] { return state(*before) + lock_note(folder); });
  });
}

}  // namespace

void register_git_commands(CommandTable& t) {
  t.async("git_repos", [](Args& a) -> Result<ojson> {
    auto store = TRY(a.state<Store>("store"));
    auto id = TRY(a.str("projectId"));
    fs::path root = TRY(git_project_root(*store, id));
    auto list = TRY(blocking("reading the repositories was interrupted: ", [root]() -> Result<std::vector<Repo>> {
      return list_repos(root);
    }));
    repo_cache_store(id, list);
    return repos_json(list);
  });

  t.async("git_fetch", [](Args& a) -> Result<ojson> {
    auto store = TRY(a.state<Store>("store"));
    auto id = TRY(a.str("projectId"));
    fs::path root = TRY(git_project_root(*store, id));
    auto list = TRY(blocking("fetching was interrupted: ", [root]() -> Result<std::vector<Repo>> {
      std::vector<fs::path> found;
      find_repos(root, 0, found);
      // One unreachable remote must not hide the others: each outcome is ignored.
      {
        GitRunScope remote(std::chrono::milliseconds(kFetchLimit), nullptr);
        for (const auto& folder : found) (void)run_git(folder, {"fetch", "--prune"});
      }
      return list_repos(root);
    }));
    repo_cache_store(id, list);
    return repos_json(list);
  });

  t.sync("git_repos_cached", [](Args& a) -> Result<ojson> {
    auto id = TRY(a.str("projectId"));
    return repos_json(repo_cache_read(id));
  });

  t.async("git_log", [](Args& a) -> Result<ojson> {
    fs::path folder = TRY(folder_of(a));
    auto limit = TRY(a.opt_u32("limit"));
    std::string range = "-" + std::to_string(limit.value_or(40));
    return blocking("lecture de l'historique interrompue : ", [folder, range]() -> Result<ojson> {
      std::string out = TRY(run_git(folder, {"log", range, "--date=short", kLogFormat}));
      return commits_json(parse_log(out));
    });
  });

  t.async("git_show", [](Args& a) -> Result<ojson> {
    fs::path folder = TRY(folder_of(a));
    auto hash = TRY(a.str("hash"));
    return blocking("lecture du commit interrompue : ", [folder, hash]() -> Result<ojson> {
      return ojson(TRY(show_commit(folder, hash)));
    });
  });

  t.async("git_commit", [](Args& a) -> Result<ojson> {
    auto store = TRY(a.state<Store>("store"));
    auto id = TRY(a.str("projectId"));
    auto repo = TRY(a.str("repo"));
    auto message = TRY(a.str("message"));
    auto paths = TRY(a.strings("paths"));
    if (paths.empty()) return Err("nothing to commit");
    fs::path folder = TRY(repo_folder(*store, id, repo));
    return change_run(
        a, folder, "commit", "commit interrompu : ",
        [folder, message, paths]() -> Result<ojson> { return ojson(TRY(commit_paths(folder, message, paths))); },
        [folder](const std::string& before) {
          std::string moved = moved_note(folder, before);
          if (!moved.empty()) return "Commit cancelled late: git may have recorded it." + moved;
          return std::string("Commit cancelled: nothing was committed; the chosen files stay staged.");
        });
  });

  t.async("git_push", [](Args& a) -> Result<ojson> {
    fs::path folder = TRY(folder_of(a));
    return change_run(
        a, folder, "push",
        "push interrompu : ", [folder]() -> Result<ojson> { return ojson(trim(TRY(run_git(folder, {"push"})))); },
        [](const std::string&) {
          return std::string(
              "Push cancelled: nothing changed in this repository; the remote may or may not have received the "
              "commits (a fetch shows where it stands).");
        });
  });

  t.async("git_pull", [](Args& a) -> Result<ojson> {
    fs::path folder = TRY(folder_of(a));
    return change_run(
        a, folder, "pull", "pulling was interrupted: ",
        // Fast-forward only: a diverged branch is refused by git, never merged.
        [folder]() -> Result<ojson> {
          return ojson(trim(TRY(run_git(folder, {"pull", "--ff-only"}))));
        },
        [folder](const std::string& before) {
          std::string moved = moved_note(folder, before);
          if (moved.empty()) return std::string("Pull cancelled: the branch did not move.");
          return "Pull cancelled while the files were being updated." + moved + " git status shows what is left.";
        });
  });

  t.sync("git_cancel", [](Args& a) -> Result<ojson> {
    auto runs = TRY(a.state<GitRuns>("runs"));
    auto run_id = TRY(a.str("runId"));
    return ojson(cancel_git_run(*runs, run_id));
  });

  t.async("git_incoming", [](Args& a) -> Result<ojson> {
    fs::path folder = TRY(folder_of(a));
    return blocking("reading what is incoming was interrupted: ", [folder]() -> Result<ojson> {
      return incoming_json(incoming_changes(folder));
    });
  });

  t.async("git_pending", [](Args& a) -> Result<ojson> {
    fs::path folder = TRY(folder_of(a));
    return blocking("lecture de ce qui va partir interrompue : ", [folder]() -> Result<ojson> {
      return pending_json(pending_changes(folder));
    });
  });

  t.async("git_pending_touches", [](Args& a) -> Result<ojson> {
    fs::path folder = TRY(folder_of(a));
    return blocking("lecture de ce qui va partir interrompue : ", [folder]() -> Result<ojson> {
      return touches_json(pending_touches(folder));
    });
  });

  t.async("git_pending_analysis", [](Args& a) -> Result<ojson> {
    auto store = TRY(a.state<Store>("store"));
    auto id = TRY(a.str("projectId"));
    auto repo = TRY(a.str("repo"));
    fs::path root = TRY(git_project_root(*store, id));
    fs::path folder = TRY(repo_below(root, repo));
    return analysis_json(TRY(analyse_pending(a.app(), folder, root)));
  });
}

}  // namespace pm
