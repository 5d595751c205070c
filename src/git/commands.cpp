#include "core/commands.hpp"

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

// Runs a git job on the blocking pool and answers its output trimmed.
Result<ojson> trimmed_run(const char* phrase, const fs::path& folder, std::vector<std::string> args) {
  return blocking(phrase, [folder, args]() -> Result<ojson> { return ojson(trim(TRY(run_git(folder, args)))); });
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
      for (const auto& folder : found) (void)run_git(folder, {"fetch", "--prune"});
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
    return blocking("commit interrompu : ", [folder, message, paths]() -> Result<ojson> {
      return ojson(TRY(commit_paths(folder, message, paths)));
    });
  });

  t.async("git_push", [](Args& a) -> Result<ojson> {
    fs::path folder = TRY(folder_of(a));
    return trimmed_run("push interrompu : ", folder, {"push"});
  });

  t.async("git_pull", [](Args& a) -> Result<ojson> {
    fs::path folder = TRY(folder_of(a));
    // Fast-forward only: a diverged branch is refused by git, never merged.
    return trimmed_run("pulling was interrupted: ", folder, {"pull", "--ff-only"});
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
