#include <fmt/format.h>

#include <unordered_set>

#include "core/text.hpp"
#include "git/git.hpp"
#include "platform/random.hpp"

namespace pm {

const std::string kLogFormat = "--format=%h\x1f%ad\x1f%an\x1f%s";

ojson commit_json(const Commit& c) {
  ojson o = ojson::object();
  o["hash"] = c.hash;
  o["date"] = c.date;
  o["author"] = c.author;
  o["subject"] = c.subject;
  return o;
}

ojson commits_json(const std::vector<Commit>& list) {
  ojson a = ojson::array();
  for (const auto& c : list) a.push_back(commit_json(c));
  return a;
}

std::optional<Commit> parse_log_line(std::string_view line) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto us = line.find('\x1f');
    pieces.push_back(line.substr(0, us));
    if (us == std::string_view::npos) break;
    line.remove_prefix(us + 1);
  }
  if (pieces.size() < 3) return std::nullopt;
  // A separator inside the subject cuts it there.
  return Commit{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2]),
                pieces.size() > 3 ? std::string(pieces[3]) : std::string()};
}

std::vector<Commit> parse_log(std::string_view output) {
  std::vector<Commit> out;
  for (auto line : split_lines(output, FinalCr::Keep))
    if (auto c = parse_log_line(line)) out.push_back(std::move(*c));
  return out;
}

std::vector<Commit> log_commits(const fs::path& folder, const std::string& range) {
  auto out = run_git(folder, {"log", range, "--date=short", kLogFormat});
  return out.ok() ? parse_log(*out) : std::vector<Commit>{};
}

std::string bound_patch(std::string patch) {
  if (patch.size() <= kPatchLimit) return patch;
  std::size_t cut = kPatchLimit;
  // Never inside a character: back up over continuation bytes to the start of the one at the cut.
  while (cut > 0 && (static_cast<unsigned char>(patch[cut]) & 0xC0) == 0x80) --cut;
  std::size_t rest = char_count(std::string_view(patch).substr(cut));
  patch.resize(cut);
  patch += fmt::format("\n\n[\u2026diff tronqu\u00e9, {} caract\u00e8res de plus]", rest);
  return patch;
}

Result<std::string> show_commit(const fs::path& folder, const std::string& hash) {
  // "--end-of-options": a "hash" such as "--output=<file>" must stay a revision, never an option.
  std::string header = TRY(
      run_git(folder, {"show", "--stat", "--format=%s%n%n%an \u00b7 %ad%n", "--date=short", "--end-of-options", hash}));
  std::string patch = TRY(run_git(folder, {"show", "--format=", "--unified=3", "--end-of-options", hash}));
  return header + "\n" + bound_patch(std::move(patch));
}

namespace {

// Destination -> source of each rename staged in the index, from `status -z` (no quoting there).
std::vector<std::pair<std::string, std::string>> staged_renames(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  auto status = run_git(folder, {"status", "--porcelain=v1", "-z", "--untracked-files=no"});
  if (!status.ok()) return out;
  std::string_view text = *status;
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    auto nul = text.find('\0');
    fields.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    if (f.size() < 4) continue;
    char x = f[0], y = f[1];
    bool has_source = x == 'R' || x == 'C' || y == 'R' || y == 'C';
    if (has_source && i + 1 < fields.size()) {
      if (x == 'R') out.emplace_back(std::string(f.substr(3)), std::string(fields[i + 1]));
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<std::string> commit_paths(const fs::path& folder, const std::string& message,
                                 const std::vector<std::string>& paths) {
  // The paths, then the sources of the listed rename destinations: a destination takes its source
  // along, or the commit would keep the old file and leave its deletion staged.
  std::vector<std::string> list;
  std::unordered_set<std::string> listed;
  for (std::string p : paths) {
    if (p.size() > 1 && p.back() == '/') p.pop_back();  // an embedded repository is named as a folder
    if (listed.insert(p).second) list.push_back(std::move(p));
  }
  std::size_t asked = list.size();
  for (auto& [to, from] : staged_renames(folder))
    if (listed.count(to) && listed.insert(from).second) list.push_back(from);

  // A path neither on disk nor in the index is a stale listing: say so, as `git add` would,
  // rather than commit the others without it.
  std::unordered_set<std::string> indexed;
  {
    std::string files = TRY(run_git(folder, {"ls-files", "-z"}));
    for (std::size_t at = 0; at < files.size();) {
      auto nul = files.find('\0', at);
      if (nul == std::string::npos) nul = files.size();
      indexed.emplace(files, at, nul - at);
      at = nul + 1;
    }
  }
  for (std::size_t i = 0; i < asked; ++i) {
    const std::string& p = list[i];
    std::error_code ec;
    if (!indexed.count(p) && !fs::exists(fs::symlink_status(folder / p, ec)))
      return Err("fatal: pathspec '" + p + "' did not match any files");
  }

  // The paths go to git on its standard input, NUL-separated, and as plain names: tens of
  // thousands of them would pass the system's limit on a command line, and as pathspecs git
  // matches each against every other (minutes at 20,000 files).
  std::string fed;
  for (const auto& p : list) {
    fed += p;
    fed += '\0';
  }
  std::vector<std::string> stage{"update-index", "--add", "--remove", "-z", "--stdin"};
  // Staged in the index, as a commit of these paths leaves them...
  TRY(run_git(folder, stage, {fed, {}}));
  // ...and committed from a private index holding HEAD and these paths alone, so that other
  // staged changes stay out of the commit and stay staged.
  fs::path git_dir = trim(TRY(run_git(folder, {"rev-parse", "--absolute-git-dir"})));
  fs::path index = git_dir / ("pm-commit-index-" + TRY(system_random_hex(8)));
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(path, ec);
      fs::remove(fs::path(path.string() + ".lock"), ec);
    }
  } cleanup{index};
  GitInput private_index{std::nullopt, {{"GIT_INDEX_FILE", index.string()}}};
  bool born = run_git(folder, {"rev-parse", "--verify", "--quiet", "HEAD"}).ok();
  TRY(run_git(folder,
              born ? std::vector<std::string>{"read-tree", "HEAD"} : std::vector<std::string>{"read-tree", "--empty"},
              private_index));
  TRY(run_git(folder, stage, {fed, private_index.env}));
  TRY(run_git(folder, {"commit", "-m", message}, private_index));
  return trim(TRY(run_git(folder, {"rev-parse", "--short", "HEAD"})));
}

}  // namespace pm
