#include <fmt/format.h>

#include "core/text.hpp"
#include "git/git.hpp"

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
  // A listed rename destination takes its source along, or the commit would keep the old file
  // and leave its deletion staged. The source joins the commit only: `add` refuses a path that
  // no longer exists.
  std::vector<std::string> sources;
  for (const auto& [to, from] : staged_renames(folder))
    if (std::find(paths.begin(), paths.end(), to) != paths.end() &&
        std::find(paths.begin(), paths.end(), from) == paths.end() &&
        std::find(sources.begin(), sources.end(), from) == sources.end())
      sources.push_back(from);

  std::vector<std::string> add{"add", "--"};
  add.insert(add.end(), paths.begin(), paths.end());
  TRY(run_git(folder, add));
  std::vector<std::string> commit{"commit", "--only", "-m", message, "--"};
  commit.insert(commit.end(), paths.begin(), paths.end());
  commit.insert(commit.end(), sources.begin(), sources.end());
  TRY(run_git(folder, commit));
  return trim(TRY(run_git(folder, {"rev-parse", "--short", "HEAD"})));
}

}  // namespace pm
