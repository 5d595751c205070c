/*
 * Reads from git what a pull would bring and what a push would send: the commits, the files with
 * their line counts, and which commit touches which file. The numstat parser turns git's
 * tab-separated output into FileStat rows, sorted by size of change, and the *_json functions
 * shape the results for the caller. Both directions compare HEAD with its upstream as last
 * fetched, so nothing here contacts the remote. A failed diff or log gives empty lists rather than
 * an error.
 */
#include <algorithm>
#include <future>
#include <unordered_map>

#include "core/text.hpp"
#include "git/git.hpp"

namespace pm {

ojson file_stat_json(const FileStat& f) {
  ojson o = ojson::object();
  o["path"] = f.path;
  o["added"] = f.added;
  o["deleted"] = f.deleted;
  o["binary"] = f.binary;
  o["commits"] = f.commits;
  return o;
}

namespace {

// At most one "+" then one or more digits, up to 2^64 - 1; anything else reads as 0.
std::uint64_t read_count(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so `v` never wraps: ...1615 (2^64 - 1) is accepted, while a last
    // digit of 6 fails the test and the field reads as 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// The three tab-separated fields of a numstat line (anything after a third tab ignored).
std::optional<std::array<std::string_view, 3>> numstat_fields(std::string_view line) {
  // "3\t1\tsrc/a.c" gives "3", "1" and "src/a.c". The views point into `line`, so they must not
  // outlive it.
  auto t1 = line.find('\t');
  if (t1 == std::string_view::npos) return std::nullopt;
  auto t2 = line.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return std::nullopt;
  auto t3 = line.find('\t', t2 + 1);
  return std::array<std::string_view, 3>{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1),
                                         line.substr(t2 + 1, t3 == std::string_view::npos ? t3 : t3 - t2 - 1)};
}

std::string numstat_path(std::string_view field) { return unquote_git_path(trim(field)); }

}  // namespace

// Lines with fewer than two tabs or without a path give nullopt. Git writes "-" for both counts of
// a binary file, so "-\t-\timg.png" becomes 0 added, 0 deleted, binary.
std::optional<FileStat> parse_numstat_line(std::string_view line) {
  auto fields = numstat_fields(line);
  if (!fields) return std::nullopt;
  if (trim((*fields)[2]).empty()) return std::nullopt;
  FileStat f;
  f.path = numstat_path((*fields)[2]);
  if (f.path.empty()) return std::nullopt;
  f.added = read_count((*fields)[0]);
  f.deleted = read_count((*fields)[1]);
  f.binary = (*fields)[0] == "-";
  return f;
}

// Lines that do not parse are skipped, so stray output does not spoil the rest.
std::vector<FileStat> parse_numstat(std::string_view output) {
  std::vector<FileStat> out;
  for (auto line : split_lines(output, FinalCr::Keep))
    if (auto f = parse_numstat_line(line)) out.push_back(std::move(*f));
  return out;
}

void sort_files(std::vector<FileStat>& files) {
  // Sums that overflow wrap like the counts they come from; the order only needs to be stable.
  std::stable_sort(files.begin(), files.end(),
                   [](const FileStat& a, const FileStat& b) { return a.added + a.deleted > b.added + b.deleted; });
}

ojson incoming_json(const Incoming& in) {
  ojson o = ojson::object();
  o["commits"] = commits_json(in.commits);
  ojson files = ojson::array();
  for (const auto& f : in.files) files.push_back(file_stat_json(f));
  o["files"] = std::move(files);
  return o;
}

// The log lists commits that upstream has and HEAD lacks. The three-dot diff starts from the merge
// base, so local commits do not show up as reversed changes.
Incoming incoming_changes(const fs::path& folder) {
  Incoming in;
  in.commits = log_commits(folder, "HEAD..@{upstream}");
  if (in.commits.empty()) return in;
  // Without rename detection a moved file appears as one deletion and one addition, which keeps
  // the third field a plain path instead of an "old => new" form.
  auto diff = run_git(folder, {"diff", "--numstat", "--no-renames", "HEAD...@{upstream}"});
  if (diff.ok()) {
    in.files = parse_numstat(*diff);
    sort_files(in.files);
  }
  return in;
}

ojson pending_json(const Pending& p) {
  ojson o = ojson::object();
  o["commits"] = commits_json(p.commits);
  ojson files = ojson::array();
  for (const auto& f : p.files) files.push_back(file_stat_json(f));
  o["files"] = std::move(files);
  ojson tally = ojson::object();
  tally["commits"] = p.tally.commits;
  tally["files"] = p.tally.files;
  tally["insertions"] = p.tally.insertions;
  tally["deletions"] = p.tally.deletions;
  o["tally"] = std::move(tally);
  return o;
}

Pending pending_changes(const fs::path& folder) {
  Pending p;
  // Runs the diff alongside the log below to shorten the wait; the deferred flag lets the library
  // run it inside get() instead. The folder is captured by value, so the task does not depend on
  // the caller's reference.
  auto changed = std::async(std::launch::async | std::launch::deferred, [folder] {
    return run_git(folder, {"diff", "--numstat", "--no-renames", "@{upstream}...HEAD"});
  });
  p.commits = log_commits(folder, "@{upstream}..HEAD");
  auto diff = changed.get();
  if (p.commits.empty()) return p;

  // If the diff failed, the commits are still returned, with no files and zero line totals.
  p.files = parse_numstat(diff.ok() ? std::string_view(*diff) : std::string_view());
  sort_files(p.files);
  p.tally.commits = p.commits.size();
  p.tally.files = p.files.size();
  // Binary files count in tally.files but add nothing to the line totals, as their counts are 0.
  for (const auto& f : p.files) {
    p.tally.insertions += f.added;
    p.tally.deletions += f.deleted;
  }
  return p;
}

// Pairs each outgoing commit with its paths, in git's log order. The \x1e put before each hash
// tells header lines from path lines. A commit with no listed file still gets an entry, with an
// empty list.
Touches pending_touches(const fs::path& folder) {
  Touches out;
  // Names only: the line counts of every outgoing commit are not needed to know what it touches,
  // and git need not read the files' contents for them.
  auto log = run_git(folder, {"log", "@{upstream}..HEAD", "--name-only", "--no-renames", "--format=\x1e%h"});
  if (!log.ok()) return out;
  std::unordered_map<std::string, std::size_t> member;  // hash -> index in out
  std::vector<std::string>* current = nullptr;
  for (auto line : split_lines(*log, FinalCr::Keep)) {
    if (!line.empty() && line.front() == '\x1e') {
      std::string hash = trim(line.substr(1));
      // out.size() is the index the new entry is about to get. A hash seen before keeps its index,
      // and its paths join the existing entry.
      auto [it, added] = member.emplace(hash, out.size());
      if (added) out.emplace_back(hash, std::vector<std::string>{});
      // Taken again after each header, because emplace_back may move the entries and leave an
      // older pointer dangling.
      current = &out[it->second].second;
      continue;
    }
    if (!current) continue;
    std::string path = numstat_path(line);
    // Drops the blank line git prints between a header and its paths.
    if (!path.empty()) current->push_back(std::move(path));
  }
  return out;
}

ojson touches_json(const Touches& touches) {
  ojson o = ojson::object();
  for (const auto& [hash, paths] : touches) o[hash] = paths;
  return o;
}

}  // namespace pm
