#pragma once
// A front end over the git command-line program for the repositories inside a project folder:
// status, history, one commit's details, commit, push, pull, fetch, incoming and outgoing changes
// and the agent's grouping of the outgoing commits. Real git does all the work; every run goes
// through `run_git`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace pm {

class CommandTable;
struct Store;
namespace fs = std::filesystem;
namespace proc {
class StopSignal;
}

// ---- Runner and repositories

// Runs git once in `folder` (no shell; each argument passed as it is) and waits for it. Exit
// code 0: the whole standard output. Otherwise: the standard error, trimmed. A start failure
// (git missing, a folder that does not exist): "git introuvable : " and the system's text.
// A read ends after `kReadLimit`; inside a `GitRunScope` the scope's limit and stop hold instead.
Result<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args);
// The same with text on git's standard input and variables set over ours.
struct GitInput {
  std::optional<std::string_view> input;
  std::vector<std::pair<std::string, std::string>> env;
  bool* timed_out = nullptr;  // set when the run was stopped at its limit
};
Result<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args, const GitInput& with);
// The command line `run_git` starts: for the program's own reads (status, log, show, diff and
// the plumbing they use) with every configured command disabled first (fsmonitor, hooks, filter
// and diff drivers, external diff, signature checks); the person's commit, push, pull and fetch
// as they are.
std::vector<std::string> guarded_argv(const fs::path& folder, const std::vector<std::string>& args);

// A read (status, log, diff) that has not answered by then is hung (a lock held elsewhere, a
// credential helper asking a terminal nobody sees): its process group is ended.
inline constexpr std::chrono::seconds kReadLimit{10};
// A fetch talks to a remote, in the background.
inline constexpr std::chrono::seconds kFetchLimit{120};

// While one lives on a thread, the git runs of that thread take its limit (none: as long as the
// person waits) and end when its stop is raised.
class GitRunScope {
 public:
  GitRunScope(std::optional<std::chrono::milliseconds> limit, const proc::StopSignal* stop);
  ~GitRunScope();
  GitRunScope(const GitRunScope&) = delete;
  GitRunScope& operator=(const GitRunScope&) = delete;

 private:
  const GitRunScope* outer_;

 public:
  const std::optional<std::chrono::milliseconds> limit;
  const proc::StopSignal* const stop;
};

// The scope alive on this thread, if any.
const GitRunScope* git_run_scope();

// A change the person waits for on one repository (commit, push, pull), known by the page's run
// id so that `git_cancel` can stop it. Writes to one repository take turns: while another runs
// there, this one waits and says so through the event "git://run" ({runId, waiting: <the running
// one's kind>}, then {runId, waiting: null} when its turn comes). Cancelled while waiting, it
// never starts. Stopped while running, its answer is `stopped_state()`, read from the repository:
// an error saying what it was left in, or the body's own answer when git had done it all already
// (a commit recorded before its post-commit hook was stopped); a body that ended well before the
// stop landed keeps its answer.
using GitEmit = std::function<void(const std::string& event, const ojson& payload)>;
struct GitRun;
// The changes running or waiting, by run id, and the repositories busy with one: the folder's
// shared state, managed by the app.
struct GitRuns {
  std::mutex m;
  std::condition_variable turn;
  std::map<std::string, std::shared_ptr<GitRun>> by_id;
  std::map<std::string, std::string> busy;  // repository folder -> kind of the change running there
  std::uint64_t next_id = 0;
};
Result<ojson> run_git_change(GitRuns& runs, const GitEmit& emit, std::string run_id, const fs::path& folder,
                             const std::string& kind, const std::function<Result<ojson>()>& body,
                             const std::function<Result<ojson>()>& stopped_state);
// A run the person can stop that is no change of one repository (a fetch of them all): known by
// its id while `body` runs, with no turn to take.
Result<ojson> run_git_stoppable(
    GitRuns& runs, std::string run_id,
    const std::function<Result<ojson>(const proc::StopSignal& stop, const std::string& id)>& body);
// Raises the stop of a run by its id: true when it was there.
bool cancel_git_run(GitRuns& runs, const std::string& run_id);
// How many changes are running or waiting (tests look at it).
std::size_t git_runs_in_flight(GitRuns& runs);

// The project's folder, or "unknown project: <id>".
Result<fs::path> git_project_root(Store& store, const std::string& project_id);
// The folder a command naming `repo` works in: the project folder, or `repo` below it. A value
// that could leave the project (absolute, a ".." component, a NUL) is refused.
Result<fs::path> repo_folder(Store& store, const std::string& project_id, const std::string& repo);
// The same rule below a project folder already looked up.
Result<fs::path> repo_below(const fs::path& root, const std::string& repo);

// A path as git writes it: C-quoted ("caf\303\251.txt") ones are unquoted; stray double quotes
// at either end of an unquoted one go.
std::string unquote_git_path(std::string_view text);

struct Change {
  std::string status;
  std::string path;
};

struct Repo {
  std::string path;  // relative to the project folder, "/" between components; "" for the project itself
  std::string name;
  std::string branch;
  std::string detached;  // the short hash of a detached HEAD ("branch" is then "HEAD"); "" on a branch
  std::optional<std::uint32_t> ahead, behind;
  std::vector<Change> changes;
  // The seconds after which its status read was given up: the changes are unknown.
  std::optional<std::uint32_t> status_timeout;
};

ojson change_json(const Change& c);
ojson repo_json(const Repo& r);
ojson repos_json(const std::vector<Repo>& list);

std::optional<Change> parse_porcelain_line(std::string_view line);
std::optional<std::uint32_t> count_commits(const fs::path& folder, const std::string& range);
// Repository folders at and below `folder` (`depth` levels below the project), in walk order.
void find_repos(const fs::path& folder, int depth, std::vector<fs::path>& found);
std::optional<Repo> repo_status(const fs::path& root, const fs::path& folder);
// Deepest first, equal depths in walk order, the project folder's own repository last.
std::vector<Repo> list_repos(const fs::path& root);

// How one repository's fetch ended; `repo` is its status read just after (none when unreadable).
enum class FetchOutcome { Fetched, Failed, TimedOut, Stopped };
struct FetchResult {
  std::string path;  // as `Repo::path`
  std::string name;
  FetchOutcome outcome = FetchOutcome::Fetched;
  std::string error;
  std::optional<Repo> repo;
};
ojson fetch_result_json(const FetchResult& r);
// Fetches ("fetch --prune") every repository of `root`, a few at once so that silent remotes do
// not hold the others up, each within `limit` and until `stop`; `each` is told of every one as it
// ends (one call at a time).
inline constexpr std::size_t kFetchesAtOnce = 4;
void fetch_repos(const fs::path& root, std::chrono::milliseconds limit, const proc::StopSignal* stop,
                 const std::function<void(const FetchResult&)>& each);

struct GitCaches;
// The last list `git_repos` or `git_fetch` answered for a project, for the page to show at once.
void repo_cache_store(GitCaches& caches, const std::string& project_id, const std::vector<Repo>& list);
std::vector<Repo> repo_cache_read(GitCaches& caches, const std::string& project_id);

// The commands of the repository's own (its hooks and its local configuration) that the
// person's `kind` of run ("commit", "push" or "fetch") starts, as git names them:
// "hooks/pre-commit", "core.fsmonitor", "filter.lfs.process", "core.sshCommand",
// "remote.origin.url" (an ext:: address), "credential.helper".
std::vector<std::string> own_commands(const fs::path& folder, const std::string& kind);

// ---- History and commit details

struct Commit {
  std::string hash, date, author, subject;
};

ojson commit_json(const Commit& c);
ojson commits_json(const std::vector<Commit>& list);

// "--format=%h<US>%ad<US>%an<US>%s", the separators raw 0x1F bytes.
extern const std::string kLogFormat;
std::optional<Commit> parse_log_line(std::string_view line);
std::vector<Commit> parse_log(std::string_view output);
// The commits of `range` (a revision range or a count limit such as -40); empty when git fails.
std::vector<Commit> log_commits(const fs::path& folder, const std::string& range);

inline constexpr std::size_t kPatchLimit = 24000;
// The patch cut at `kPatchLimit` bytes on a character boundary, with a note of what was left out.
std::string bound_patch(std::string patch);
// The header (subject, author, date, stat), "\n", and the bounded patch.
Result<std::string> show_commit(const fs::path& folder, const std::string& hash);

// Stages and commits exactly `paths` (a staged rename's source goes with its destination);
// answers the new commit's short hash. The paths are staged first, so a commit stopped later
// leaves them staged.
Result<std::string> commit_paths(const fs::path& folder, const std::string& message,
                                 const std::vector<std::string>& paths);

// ---- Incoming and outgoing changes

struct FileStat {
  std::string path;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  bool binary = false;
  std::uint64_t commits = 0;
};

ojson file_stat_json(const FileStat& f);

std::optional<FileStat> parse_numstat_line(std::string_view line);
std::vector<FileStat> parse_numstat(std::string_view output);
// Largest added + deleted first; equal sums keep git's order.
void sort_files(std::vector<FileStat>& files);

struct Incoming {
  std::vector<Commit> commits;
  std::vector<FileStat> files;
};
ojson incoming_json(const Incoming& in);
Incoming incoming_changes(const fs::path& folder);

struct Tally {
  std::uint64_t commits = 0, files = 0, insertions = 0, deletions = 0;
};

// What a push would send, without the files of each commit: the dialog opens on it while those
// are read apart (thousands of commits take git most of the time).
struct Pending {
  std::vector<Commit> commits;
  std::vector<FileStat> files;  // `commits` of each left 0: the page counts them from the touches
  Tally tally;
};
ojson pending_json(const Pending& p);
Pending pending_changes(const fs::path& folder);
// Per outgoing commit (by abbreviated hash), the paths it touches in git's order; empty when git
// fails (no upstream, no repository).
using Touches = std::vector<std::pair<std::string, std::vector<std::string>>>;
Touches pending_touches(const fs::path& folder);
ojson touches_json(const Touches& touches);

// ---- Analysis of outgoing commits

struct DraftChantier {
  std::string label;
  std::string detail;
  std::vector<std::string> hashes;
};

struct Draft {
  std::string headline;
  std::vector<DraftChantier> chantiers;
};

struct Analysis {
  std::string headline;
  std::vector<DraftChantier> chantiers;
  std::string error;
};
ojson analysis_json(const Analysis& a);

extern const char* const kAnalysisInstruction;
// The agent's answer read strictly from its first "{" to its last "}".
Result<Draft> read_draft(std::string_view answer);
// Keeps only outgoing hashes, each in one chantier, and gathers the rest in "Autres"/"Contenu".
std::vector<DraftChantier> check_chantiers(const std::vector<std::string>& outgoing,
                                           const std::vector<DraftChantier>& chantiers);
std::string analysis_prompt(const std::vector<Commit>& commits, std::string_view stat);

// What the git commands remember between calls, managed by the app (one mutex per table): the
// last repository list of each project, by project id, and the analyses of readable answers,
// by "<folder>|<hash>,<hash>…".
struct GitCaches {
  std::mutex repos_m;
  std::unordered_map<std::string, std::vector<Repo>> repos;
  std::mutex analyses_m;
  std::unordered_map<std::string, Analysis> analyses;
};

// The analysis of the outgoing commits of `folder`, asked of the agent on a miss of the cache.
Result<Analysis> analyse_pending(const AppHandle& app, GitCaches& caches, const fs::path& folder,
                                 const fs::path& project_root);

// The analyses' table is emptied whole past 32 entries.
std::optional<Analysis> analysis_cache_find(GitCaches& caches, const std::string& key);
void analysis_cache_store(GitCaches& caches, const std::string& key, const Analysis& a);
std::size_t analysis_cache_size(GitCaches& caches);

void register_git_commands(CommandTable& table);

}  // namespace pm
