#include "projects/envfiles.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/commands.hpp"
#include "core/text.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/jobs.hpp"
#include "platform/json_store.hpp"
#include "platform/process.hpp"
#include "projects/command_bodies.hpp"
#include "projects/project_paths.hpp"

namespace pm {

namespace {

struct EnvDir {
  fs::path root;    // canonical project root
  fs::path folder;  // canonical folder inside it
};

Result<EnvDir> env_dir(Store& store, const std::string& id, const std::string& dir) {
  fs::path root = TRY(project_root(store, id));
  std::string d = trim(dir);
  fs::path folder = d.empty() ? root : root / d;
  fs::path croot = canonical_root(root);
  std::error_code ec;
  fs::path cfolder = fs::canonical(folder, ec);
  if (ec) return Err("folder not found");
  if (!lies_under(cfolder, croot)) return Err("folder outside the project");
  return EnvDir{croot, cfolder};
}

// A name that is a link is followed to its target, which must stay inside the project: the
// file written or read is then the target itself, and the link stays a link.
Result<fs::path> follow_inside(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(file, ec))) return file;
  // Follow the chain by hand: a link to a file that does not exist yet must be judged by where
  // it points, since writing would create the file there.
  fs::path target = file;
  for (int hops = 0; fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
    fs::path next = fs::read_symlink(target, ec);
    if (ec || hops > 40) return Err("file outside the project");
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  target = fs::weakly_canonical(target, ec);
  if (ec || !lies_under(target, root)) return Err("file outside the project");
  return target;
}

Result<fs::path> env_file_path(Store& store, const std::string& id, const std::string& dir, const std::string& name) {
  if (!env_name_accepted(name)) return Err("name refused: " + name);
  auto d = TRY(env_dir(store, id, dir));
  return follow_inside(d.root, d.folder / name);
}

std::optional<std::string> read_bytes(const fs::path& p, std::string& error) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    error = std::strerror(EISDIR);
    return std::nullopt;
  }
  auto read = read_whole_file(p);
  if (!read.ok()) {
    error = read.error();
    return std::nullopt;
  }
  return read.release_value();
}

// Where the copy of an unreadable environment file goes: the data folder's logs, which git
// ignores, since it holds secrets and a copy beside the file might be committed.
fs::path env_copy_base(Store& store, const std::string& id, const std::string& dir, const std::string& name) {
  auto data = project_data_dir(store, id);
  if (!data) return {};
  return *data / "logs" / ("env" + (dir.empty() ? std::string() : "-" + dash_key(dir)) + name);
}

}  // namespace

bool env_name_accepted(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  return name == ".env" || name == ".dev.vars" || starts_with(name, ".env.") || starts_with(name, ".dev.vars.");
}

namespace {

bool env_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// A name and optional white space followed by "=", from `i`.
bool assignment_at(std::string_view line, std::size_t i) {
  if (i >= line.size() || !name_start(line[i])) return false;
  while (i < line.size() && name_char(line[i])) ++i;
  while (i < line.size() && env_space(line[i])) ++i;
  return i < line.size() && line[i] == '=';
}

}  // namespace

// The variables the editor shows as rows, less those commented out: a stray "=" or a line that
// is not NAME=value is no entry, so the count never exceeds the rows.
std::size_t count_env_entries(std::string_view text) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::size_t i = 0;
    while (i < line.size() && env_space(line[i])) ++i;
    bool variable = false;
    if (i < line.size() && line[i] != '#') {
      if (line.substr(i, 6) == "export" && i + 6 < line.size() && env_space(line[i + 6])) {
        std::size_t j = i + 6;
        while (j < line.size() && env_space(line[j])) ++j;
        variable = assignment_at(line, j);
      }
      variable = variable || assignment_at(line, i);
    }
    if (variable) ++count;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return count;
}

bool git_tracks(const fs::path& folder, const std::string& name) {
  proc::SpawnSpec spec;
  spec.program = "git";
  // A read nobody asked for: the repository's fsmonitor command must not run.
  spec.argv = {"git", "-c", "core.fsmonitor=false", "ls-files", "--error-unmatch", "--", name};
  spec.cwd = folder;
  spec.out = spec.err = proc::Output::Null;
  auto done = run_attached(spec);
  return done.ok() && done->ending == proc::Ending::Exited && done->code == 0;
}

Result<ojson> env_files_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto dir = TRY(a.str("dir"));
  auto d = TRY(env_dir(*store, id, dir));
  struct Item {
    std::string name;
    std::size_t entries;
    bool tracked;
  };
  std::vector<Item> items;
  std::error_code ec;
  fs::directory_iterator it(d.folder, ec);
  if (ec) return ojson::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = lossy_utf8(it->path().filename().string());
    if (!env_name_accepted(name)) continue;
    std::error_code st;
    if (!it->is_regular_file(st) || st) continue;
    auto file = follow_inside(d.root, it->path());
    if (!file.ok()) continue;  // a link leading out of the project is not ours to read
    std::string error;
    auto bytes = read_bytes(*file, error);
    std::size_t entries = bytes && is_valid_utf8(*bytes) ? count_env_entries(*bytes) : 0;
    items.push_back({name, entries, git_tracks(d.folder, name)});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
    if ((x.name == ".env") != (y.name == ".env")) return x.name == ".env";
    return x.name < y.name;
  });
  ojson out = ojson::array();
  for (const auto& i : items) out.push_back(ojson{{"name", i.name}, {"entries", i.entries}, {"tracked", i.tracked}});
  return out;
}

Result<ojson> env_read_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto dir = TRY(a.str("dir"));
  auto name = TRY(a.str("name"));
  auto file = TRY(env_file_path(*store, id, dir, name));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return ojson("");
  std::string error;
  auto bytes = read_bytes(file, error);
  if (!bytes || !is_valid_utf8(*bytes)) (void)keep_unreadable_text(file, env_copy_base(*store, id, dir, name));
  if (!bytes) return Err("cannot read: " + error);
  if (!is_valid_utf8(*bytes)) return Err("cannot read: stream did not contain valid UTF-8");
  return ojson(*bytes);
}

Result<ojson> env_write_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto dir = TRY(a.str("dir"));
  auto name = TRY(a.str("name"));
  auto content = TRY(a.str("content"));
  TRY(project_folder_present(TRY(project_root(*store, id))));
  auto file = TRY(env_file_path(*store, id, dir, name));
  // A file that could not be read is kept aside before the page's text replaces it.
  if (auto kept = keep_unreadable_text(file, env_copy_base(*store, id, dir, name)); !kept.ok())
    return Err("cannot write: " + kept.error());
  // Secrets live here: a new file is readable by its owner only; a rewrite keeps the mode.
  auto w = write_atomic(file, content, 0600);
  if (!w.ok()) return Err("cannot write: " + w.error());
  return ojson(nullptr);
}

}  // namespace pm
