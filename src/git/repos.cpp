#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/text.hpp"
#include "git/git.hpp"
#include "platform/jobs.hpp"
#include "platform/process.hpp"
#include "projects/project_paths.hpp"
#include "projects/projects.hpp"

namespace pm {

namespace {

// The program's own reads, which nobody asked for: a repository's configuration must not make
// them run its commands. Commit, push, pull and fetch are the person's and run as they expect.
bool own_read(const std::vector<std::string>& args) {
  static const char* const kReads[] = {"status", "log", "show", "diff", "rev-list", "rev-parse", "ls-files"};
  if (args.empty()) return false;
  for (const char* r : kReads)
    if (args.front() == r) return true;
  return false;
}

// "-c" pairs that empty every filter and diff driver the configuration names: a driver is picked
// by the repository's own .gitattributes, so none of them can be trusted on a read.
void disable_drivers(const fs::path& folder, std::vector<std::string>& argv) {
  proc::SpawnSpec spec;
  spec.program = "git";
  spec.argv = {"git", "config", "--null", "--get-regexp", "^(filter|diff)\\."};
  spec.cwd = folder;
  // Under the same limit and stop as the read it prepares.
  proc::RunLimits limits{std::chrono::milliseconds(kReadLimit), nullptr};
  if (const GitRunScope* scope = git_run_scope()) limits = {scope->limit, scope->stop};
  auto done = run_attached(spec, std::nullopt, limits);
  if (!done.ok() || done->ending != proc::Ending::Exited || done->code != 0) return;
  std::set<std::pair<std::string, std::string>> drivers;  // (section, name)
  std::string_view text = done->out;
  while (!text.empty()) {
    auto nul = text.find('\0');
    std::string_view entry = text.substr(0, nul);
    std::string_view key = entry.substr(0, entry.find('\n'));
    auto first = key.find('.'), last = key.rfind('.');
    if (first != std::string_view::npos && last > first + 1)
      drivers.emplace(std::string(key.substr(0, first)), std::string(key.substr(first + 1, last - first - 1)));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  for (const auto& [section, name] : drivers) {
    auto keys = section == "filter" ? std::vector<const char*>{"clean=", "smudge=", "process=", "required=false"}
                                    : std::vector<const char*>{"textconv=", "command="};
    for (const char* k : keys) {
      argv.push_back("-c");
      argv.push_back(section + "." + name + "." + k);
    }
  }
}

}  // namespace

std::vector<std::string> guarded_argv(const fs::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  if (own_read(args)) {
    for (const char* c :
         {"core.fsmonitor=false", "core.hooksPath=/dev/null", "log.showSignature=false", "diff.external="}) {
      argv.push_back("-c");
      argv.push_back(c);
    }
    // rev-parse and rev-list read refs and objects only, never a file through a driver: no need
    // for a second git to list the drivers first.
    if (args.front() != "rev-parse" && args.front() != "rev-list") disable_drivers(folder, argv);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  if (own_read(args)) {
    const std::string& sub = args.front();
    auto at = argv.end() - static_cast<std::ptrdiff_t>(args.size()) + 1;
    if (sub == "log" || sub == "show" || sub == "diff") {
      argv.insert(at, {"--no-ext-diff", "--no-textconv"});
    } else if (sub == "status") {
      // A submodule's status is read by a git started inside it, with its own drivers.
      argv.insert(at, "--ignore-submodules=dirty");
    }
  }
  return argv;
}

Result<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args) {
  return run_git(folder, args, GitInput{});
}

Result<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args, const GitInput& with) {
  proc::SpawnSpec spec;
  spec.program = "git";  // found through PATH
  spec.argv = guarded_argv(folder, args);
  spec.cwd = folder;
  // The panel reads the repositories behind the user's back: a read must never take a lock that
  // a git command of the user's own (a commit in a terminal) would then find taken. Writes take
  // the locks they need whatever this says.
  spec.env_set = {{"GIT_OPTIONAL_LOCKS", "0"}};
  spec.env_set.insert(spec.env_set.end(), with.env.begin(), with.env.end());
  proc::RunLimits limits{std::chrono::milliseconds(kReadLimit), nullptr};
  if (const GitRunScope* scope = git_run_scope()) limits = {scope->limit, scope->stop};
  // Attached to the job: a hung push, a hook or an ssh that sleeps ends with the program.
  auto done = run_attached(spec, with.input, limits);
  if (!done.ok()) return Err("git introuvable : " + done.error());
  std::string what = args.empty() ? "git" : "git " + args.front();
  if (done->ending == proc::Ending::TimedOut) {
    if (with.timed_out) *with.timed_out = true;
    return Err(fmt::format("{} gave no answer within {} s and was stopped", what,
                           std::chrono::duration_cast<std::chrono::seconds>(*limits.limit).count()));
  }
  if (done->ending == proc::Ending::Stopped) return Err(what + " was stopped");
  // Some refusals ("nothing to commit") are written on the standard output alone.
  if (done->code != 0) return Err(trim(lossy_utf8(trim(done->err).empty() ? done->out : done->err)));
  return lossy_utf8(done->out);
}

Result<fs::path> git_project_root(Store& store, const std::string& project_id) {
  return project_root(store, project_id);
}

Result<fs::path> repo_folder(Store& store, const std::string& project_id, const std::string& repo) {
  return repo_below(TRY(git_project_root(store, project_id)), repo);
}

Result<fs::path> repo_below(const fs::path& root, const std::string& repo) {
  if (repo.empty()) return root;
  // The page sends back the `path` of a listed repository; anything that could reach outside the
  // project would let commit, push and pull run in any folder on disk.
  fs::path rel(repo);
  bool refused = repo.find('\0') != std::string::npos || rel.is_absolute() || rel.has_root_directory();
  for (const auto& part : rel)
    if (part == "..") refused = true;
  if (refused) return Err("repo refused: " + repo);
  return root / rel;
}

namespace {

// The body of a C-quoted path (between its quotes) with git's escapes undone; nothing when it
// is not a well-formed quoted text.
std::optional<std::string> c_unquote(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    char e = body[i];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default: {
        if (e < '0' || e > '3' || i + 2 >= body.size()) return std::nullopt;  // three octal digits
        int v = 0;
        for (int k = 0; k < 3; ++k) {
          char d = body[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + (d - '0');
        }
        out.push_back(static_cast<char>(v));
        i += 2;
      }
    }
  }
  return out;
}

std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Where the last " -> " outside a quoted path starts (renames and copies), or npos.
std::size_t last_arrow(std::string_view s) {
  std::size_t found = std::string_view::npos;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (quoted) {
      if (s[i] == '\\')
        ++i;
      else if (s[i] == '"')
        quoted = false;
    } else if (s[i] == '"') {
      quoted = true;
    } else if (s.compare(i, 4, " -> ") == 0) {
      found = i;
    }
  }
  return found;
}

}  // namespace

std::string unquote_git_path(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    if (auto plain = c_unquote(text.substr(1, text.size() - 2))) return lossy_utf8(*plain);
  return strip_quotes(text);
}

ojson change_json(const Change& c) {
  ojson o = ojson::object();
  o["status"] = c.status;
  o["path"] = c.path;
  return o;
}

ojson repo_json(const Repo& r) {
  ojson o = ojson::object();
  o["path"] = r.path;
  o["name"] = r.name;
  o["branch"] = r.branch;
  o["detached"] = r.detached.empty() ? ojson(nullptr) : ojson(r.detached);
  o["ahead"] = r.ahead ? ojson(*r.ahead) : ojson(nullptr);
  o["behind"] = r.behind ? ojson(*r.behind) : ojson(nullptr);
  ojson changes = ojson::array();
  for (const auto& c : r.changes) changes.push_back(change_json(c));
  o["changes"] = std::move(changes);
  o["statusTimeout"] = r.status_timeout ? ojson(*r.status_timeout) : ojson(nullptr);
  return o;
}

ojson repos_json(const std::vector<Repo>& list) {
  ojson a = ojson::array();
  for (const auto& r : list) a.push_back(repo_json(r));
  return a;
}

std::optional<Change> parse_porcelain_line(std::string_view line) {
  if (line.size() < 4) return std::nullopt;
  Change c;
  c.status = trim(line.substr(0, 2));
  std::string rest = trim(line.substr(2));
  std::string_view path = rest;
  if (auto arrow = last_arrow(path); arrow != std::string_view::npos) path.remove_prefix(arrow + 4);
  c.path = unquote_git_path(path);
  if (c.path.empty()) return std::nullopt;
  return c;
}

std::optional<std::uint32_t> count_commits(const fs::path& folder, const std::string& range) {
  auto out = run_git(folder, {"rev-list", "--count", range});
  if (!out.ok()) return std::nullopt;
  std::string text = trim(*out);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

void find_repos(const fs::path& folder, int depth, std::vector<fs::path>& found) {
  std::error_code ec;
  if (fs::exists(folder / ".git", ec)) found.push_back(folder);  // a folder, or a worktree's file
  if (depth > 3) return;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  static const char* const kSkipped[] = {"node_modules", "target", "dist", "build", "vendor"};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || kind_ec) continue;  // links to folders count as folders
    std::string name = lossy_utf8(it->path().filename().string());
    if (name.empty() || name.front() == '.') continue;
    if (std::any_of(std::begin(kSkipped), std::end(kSkipped), [&](const char* s) { return name == s; })) continue;
    find_repos(it->path(), depth + 1, found);
  }
}

namespace {

std::size_t component_count(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

// The last named component of the project's path ("racine" for "/").
std::string folder_name(const fs::path& root) {
  std::string name;
  for (const auto& part : root) {
    std::string s = part.string();
    if (!s.empty() && s != "/") name = s;
  }
  return name.empty() ? "racine" : lossy_utf8(name);
}

}  // namespace

std::optional<Repo> repo_status(const fs::path& root, const fs::path& folder) {
  Repo repo;
  auto f = folder.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/" of the registered path
    if (f == folder.end() || *f != *r) return std::nullopt;
  }
  for (; f != folder.end(); ++f) {
    if (f->empty()) continue;
    if (!repo.path.empty()) repo.path += '/';
    repo.path += lossy_utf8(f->string());
  }

  auto branch = run_git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (branch.ok()) repo.branch = trim(*branch);
  if (repo.branch == "HEAD") {
    auto head = run_git(folder, {"rev-parse", "--short", "HEAD"});
    if (head.ok()) repo.detached = trim(*head);
  }
  repo.name = repo.path.empty() ? folder_name(root) : repo.path;
  bool hung = false;
  GitInput read;
  read.timed_out = &hung;
  auto status = run_git(folder, {"status", "--porcelain=v1", "--untracked-files=all"}, read);
  if (!status.ok() && hung) {
    // Listed all the same: a repository that vanished from the panel would say nothing of why.
    const GitRunScope* scope = git_run_scope();
    auto limit = scope && scope->limit ? *scope->limit : std::chrono::milliseconds(kReadLimit);
    repo.status_timeout = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    return repo;
  }
  if (!status.ok()) return std::nullopt;
  for (auto line : split_lines(*status, FinalCr::Keep))
    if (auto c = parse_porcelain_line(line)) repo.changes.push_back(std::move(*c));
  repo.ahead = count_commits(folder, "@{upstream}..HEAD");
  repo.behind = count_commits(folder, "HEAD..@{upstream}");
  return repo;
}

std::vector<Repo> list_repos(const fs::path& root) {
  std::vector<fs::path> found;
  find_repos(root, 0, found);
  std::stable_sort(found.begin(), found.end(),
                   [](const fs::path& a, const fs::path& b) { return component_count(a) > component_count(b); });
  std::vector<Repo> out;
  for (const auto& folder : found)
    if (auto r = repo_status(root, folder)) out.push_back(std::move(*r));
  return out;
}

std::vector<std::string> own_commands(const fs::path& folder, const std::string& kind) {
  static const std::map<std::string, std::vector<const char*>> kHooks = {
      {"commit", {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "reference-transaction"}},
      {"push", {"pre-push", "reference-transaction"}},
      {"fetch", {"reference-transaction"}},
  };
  std::vector<std::string> out;
  auto hooks = kHooks.find(kind);
  if (hooks == kHooks.end()) return out;
  // Where git looks for hooks: core.hooksPath (a read of our own would see the one we set to
  // disable them), else the hooks of the common git folder.
  std::optional<fs::path> at;
  if (auto set = run_git(folder, {"config", "--get", "core.hooksPath"}); set.ok() && !trim(*set).empty()) {
    at = fs::path(trim(*set));
  } else if (auto common = run_git(folder, {"rev-parse", "--git-common-dir"}); common.ok()) {
    at = fs::path(trim(*common)) / "hooks";
  }
  if (at) {
    if (at->is_relative()) at = folder / *at;
    for (const char* hook : hooks->second) {
      std::error_code ec;
      fs::path file = *at / hook;
      if (fs::is_regular_file(file, ec) &&
          (fs::status(file, ec).permissions() & fs::perms::owner_exec) != fs::perms::none)
        out.push_back(std::string("hooks/") + hook);
    }
  }
  const bool remote = kind == "push" || kind == "fetch";
  auto config = run_git(folder, {"config", "--local", "--null", "--list"});
  if (!config.ok()) return out;
  std::string_view text = *config;
  std::set<std::string> named;
  while (!text.empty()) {
    auto nul = text.find('\0');
    std::string_view entry = text.substr(0, nul);
    auto nl = entry.find('\n');
    std::string key(entry.substr(0, nl));
    std::string value(nl == std::string_view::npos ? std::string_view() : entry.substr(nl + 1));
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto ends = [&](std::string_view tail) {
      return lower.size() > tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    bool runs = false;
    if (lower == "core.fsmonitor") {
      // true and false name git's own daemon or none; anything else is a command.
      std::string v = trim(value);
      for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      runs = kind == "commit" && !v.empty() && v != "true" && v != "false" && v != "yes" && v != "no" && v != "on" &&
             v != "off" && v != "1" && v != "0";
    } else if (lower.rfind("filter.", 0) == 0 && (ends(".clean") || ends(".process"))) {
      runs = kind == "commit" && !trim(value).empty();
    } else if (lower == "core.sshcommand" || lower == "credential.helper") {
      runs = remote && !trim(value).empty();
    } else if (lower.rfind("remote.", 0) == 0 && (ends(".url") || ends(".pushurl"))) {
      runs = (kind == "push" || ends(".url")) && remote && trim(value).rfind("ext::", 0) == 0;
    }
    // git lists keys in lower case; the one named in camel case in git's own documentation is
    // shown so.
    if (lower == "core.sshcommand") key = "core.sshCommand";
    if (runs && named.insert(key).second) out.push_back(key);
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return out;
}

ojson fetch_result_json(const FetchResult& r) {
  static const char* const kOutcomes[] = {"fetched", "failed", "timedOut", "stopped"};
  ojson o = ojson::object();
  o["path"] = r.path;
  o["name"] = r.name;
  o["outcome"] = kOutcomes[static_cast<int>(r.outcome)];
  o["error"] = r.error.empty() ? ojson(nullptr) : ojson(r.error);
  o["repo"] = r.repo ? repo_json(*r.repo) : ojson(nullptr);
  return o;
}

void fetch_repos(const fs::path& root, std::chrono::milliseconds limit, const proc::StopSignal* stop,
                 const std::function<void(const FetchResult&)>& each) {
  std::vector<fs::path> found;
  find_repos(root, 0, found);
  std::mutex m;
  std::size_t next = 0;
  auto worker = [&] {
    for (;;) {
      fs::path folder;
      {
        std::lock_guard lock(m);
        if (next >= found.size()) return;
        folder = found[next++];
      }
      FetchResult r;
      bool hung = false;
      Result<std::string> done = Err("");
      {
        GitRunScope remote(limit, stop);
        GitInput with;
        with.timed_out = &hung;
        done = run_git(folder, {"fetch", "--prune"}, with);
      }
      if (done.ok())
        r.outcome = FetchOutcome::Fetched;
      else if (stop && stop->raised())
        r.outcome = FetchOutcome::Stopped;
      else
        r.outcome = hung ? FetchOutcome::TimedOut : FetchOutcome::Failed;
      if (!done.ok() && r.outcome == FetchOutcome::Failed) r.error = done.error();
      // Read outside the fetch's scope: under the reads' own limit, and after a stop too.
      r.repo = repo_status(root, folder);
      if (r.repo) {
        r.path = r.repo->path;
        r.name = r.repo->name;
      } else {
        std::string rel = lossy_utf8(folder.lexically_relative(root).generic_string());
        r.path = rel == "." ? "" : rel;
        r.name = r.path.empty() ? folder_name(root) : r.path;
      }
      std::lock_guard lock(m);
      each(r);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < std::min(kFetchesAtOnce, found.size()); ++i) {
    try {
      helpers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer at once, the same work
    }
  }
  worker();
  for (auto& t : helpers) t.join();
}

void repo_cache_store(GitCaches& c, const std::string& project_id, const std::vector<Repo>& list) {
  std::lock_guard lock(c.repos_m);
  c.repos[project_id] = list;
}

std::vector<Repo> repo_cache_read(GitCaches& c, const std::string& project_id) {
  std::lock_guard lock(c.repos_m);
  auto it = c.repos.find(project_id);
  return it == c.repos.end() ? std::vector<Repo>{} : it->second;
}

}  // namespace pm
