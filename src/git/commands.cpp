#include "core/commands.hpp"

#include <functional>
#include <memory>
#include <optional>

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
  return "The branch had already moved to " + after.substr(0, 7) + ".";
}

// A message as git records it from "-m": blanks at line ends and blank lines at both ends gone,
// runs of blank lines made one.
std::string tidy_message(std::string_view message) {
  std::vector<std::string> lines;
  for (auto line : split_lines(message, FinalCr::Keep)) {
    std::string l(line);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.pop_back();
    if (l.empty() && (lines.empty() || lines.back().empty())) continue;
    lines.push_back(std::move(l));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The commit HEAD is now when it is the one `message` asked for, made on `before`: its short hash.
std::optional<std::string> recorded_commit(const fs::path& folder, const std::string& before,
                                           const std::string& message) {
  std::string after = head_of(folder);
  if (after.empty() || after == before) return std::nullopt;
  auto parent = run_git(folder, {"rev-parse", "--verify", "--quiet", "HEAD^"});
  if ((parent.ok() ? trim(*parent) : std::string()) != before) return std::nullopt;
  // git tidies the message (trailing blanks, blank lines at the ends) as it records it.
  auto body = run_git(folder, {"log", "-1", "--format=%B", "HEAD"});
  if (!body.ok() || tidy_message(*body) != tidy_message(message)) return std::nullopt;
  auto hash = run_git(folder, {"rev-parse", "--short", "HEAD"});
  if (!hash.ok()) return std::nullopt;
  return trim(*hash);
}

// A commit, push or pull as one queued, cancellable change of the repository. `state` reads what
// a stop left: the error that says so, or an answer when git had done it all.
Result<ojson> change_run(Args& a, const fs::path& folder, const std::string& kind, const std::string& phrase,
                         std::function<Result<ojson>()> body,
                         std::function<Result<ojson>(const std::string& before)> state) {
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
        [&]() -> Result<ojson> {
          auto left = state(*before);
          if (left.ok()) return left;
          return Err(left.error() + lock_note(folder));
        });
  });
}

Result<ojson> git_repos_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  fs::path root = TRY(git_project_root(*store, id));
  auto caches = TRY(a.state<GitCaches>("caches"));
  auto list = TRY(blocking("reading the repositories was interrupted: ", [root]() -> Result<std::vector<Repo>> {
    return list_repos(root);
  }));
  repo_cache_store(*caches, id, list);
  return repos_json(list);
}

Result<ojson> git_fetch_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  fs::path root = TRY(git_project_root(*store, id));
  auto runs = TRY(a.state<GitRuns>("runs"));
  auto caches = TRY(a.state<GitCaches>("caches"));
  auto run_id = TRY(a.opt_str("runId")).value_or("");
  AppHandle app = a.app();
  auto list = TRY(blocking("fetching was interrupted: ", [root, runs, run_id, app]() -> Result<std::vector<Repo>> {
    // One unreachable remote must not hide the others: each outcome goes to the page as it
    // comes ("git://fetch"), and the list is read afresh whatever they were.
    (void)run_git_stoppable(*runs, run_id, [&](const proc::StopSignal& stop, const std::string& id) -> Result<ojson> {
      fetch_repos(root, std::chrono::milliseconds(kFetchLimit), &stop, [&](const FetchResult& r) {
        ojson payload = fetch_result_json(r);
        payload["runId"] = id;
        payload["limitSeconds"] = kFetchLimit.count();
        if (app) (void)app->emit("git://fetch", payload);
      });
      return ojson(nullptr);
    });
    return list_repos(root);
  }));
  repo_cache_store(*caches, id, list);
  return repos_json(list);
}

Result<ojson> git_repos_cached_command(Args& a) {
  auto caches = TRY(a.state<GitCaches>("caches"));
  auto id = TRY(a.str("projectId"));
  return repos_json(repo_cache_read(*caches, id));
}

Result<ojson> git_log_command(Args& a) {
  fs::path folder = TRY(folder_of(a));
  auto limit = TRY(a.opt_u32("limit"));
  std::string range = "-" + std::to_string(limit.value_or(40));
  return blocking("lecture de l'historique interrompue : ", [folder, range]() -> Result<ojson> {
    std::string out = TRY(run_git(folder, {"log", range, "--date=short", kLogFormat}));
    return commits_json(parse_log(out));
  });
}

Result<ojson> git_show_command(Args& a) {
  fs::path folder = TRY(folder_of(a));
  auto hash = TRY(a.str("hash"));
  return blocking("lecture du commit interrompue : ", [folder, hash]() -> Result<ojson> {
    return ojson(TRY(show_commit(folder, hash)));
  });
}

Result<ojson> git_commit_command(Args& a) {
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
      [folder, message](const std::string& before) -> Result<ojson> {
        // Stopped after git recorded it (a post-commit hook still running): it is a commit.
        if (auto hash = recorded_commit(folder, before, message)) return ojson(*hash);
        std::string moved = moved_note(folder, before);
        if (!moved.empty()) return Err("Commit cancelled late: git may have recorded it. " + moved);
        return Err("Commit cancelled: nothing was committed; the chosen files stay staged.");
      });
}

Result<ojson> git_push_command(Args& a) {
  fs::path folder = TRY(folder_of(a));
  return change_run(
      a, folder, "push",
      "push interrompu : ", [folder]() -> Result<ojson> { return ojson(trim(TRY(run_git(folder, {"push"})))); },
      [](const std::string&) -> Result<ojson> {
        return Err(
            "Push cancelled: nothing changed in this repository; the remote may or may not have received the "
            "commits (a fetch shows where it stands).");
      });
}

Result<ojson> git_pull_command(Args& a) {
  fs::path folder = TRY(folder_of(a));
  return change_run(
      a, folder, "pull", "pulling was interrupted: ",
      // Fast-forward only: a diverged branch is refused by git, never merged.
      [folder]() -> Result<ojson> {
        return ojson(trim(TRY(run_git(folder, {"pull", "--ff-only"}))));
      },
      [folder](const std::string& before) -> Result<ojson> {
        std::string moved = moved_note(folder, before);
        if (moved.empty()) return Err("Pull cancelled: the branch did not move.");
        return Err("Pull cancelled while the files were being updated. " + moved + " git status shows what is left.");
      });
}

Result<ojson> git_own_commands_command(Args& a) {
  fs::path folder = TRY(folder_of(a));
  auto kind = TRY(a.str("kind"));
  return blocking("reading the repository's configuration was interrupted: ", [folder, kind]() -> Result<ojson> {
    ojson names = ojson::array();
    for (auto& n : own_commands(folder, kind)) names.push_back(n);
    return names;
  });
}

Result<ojson> git_cancel_command(Args& a) {
  auto runs = TRY(a.state<GitRuns>("runs"));
  auto run_id = TRY(a.str("runId"));
  return ojson(cancel_git_run(*runs, run_id));
}

Result<ojson> git_incoming_command(Args& a) {
  fs::path folder = TRY(folder_of(a));
  return blocking("reading what is incoming was interrupted: ", [folder]() -> Result<ojson> {
    return incoming_json(incoming_changes(folder));
  });
}

Result<ojson> git_pending_command(Args& a) {
  fs::path folder = TRY(folder_of(a));
  return blocking("lecture de ce qui va partir interrompue : ", [folder]() -> Result<ojson> {
    return pending_json(pending_changes(folder));
  });
}

Result<ojson> git_pending_touches_command(Args& a) {
  fs::path folder = TRY(folder_of(a));
  return blocking("lecture de ce qui va partir interrompue : ", [folder]() -> Result<ojson> {
    return touches_json(pending_touches(folder));
  });
}

Result<ojson> git_pending_analysis_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto repo = TRY(a.str("repo"));
  fs::path root = TRY(git_project_root(*store, id));
  fs::path folder = TRY(repo_below(root, repo));
  auto caches = TRY(a.state<GitCaches>("caches"));
  return analysis_json(TRY(analyse_pending(a.app(), *caches, folder, root)));
}

}  // namespace

void register_git_commands(CommandTable& t) {
  t.async("git_repos", git_repos_command);
  t.async("git_fetch", git_fetch_command);
  t.sync("git_repos_cached", git_repos_cached_command);
  t.async("git_log", git_log_command);
  t.async("git_show", git_show_command);
  t.async("git_commit", git_commit_command);
  t.async("git_push", git_push_command);
  t.async("git_pull", git_pull_command);
  t.async("git_own_commands", git_own_commands_command);
  t.sync("git_cancel", git_cancel_command);
  t.async("git_incoming", git_incoming_command);
  t.async("git_pending", git_pending_command);
  t.async("git_pending_touches", git_pending_touches_command);
  t.async("git_pending_analysis", git_pending_analysis_command);
}

}  // namespace pm
