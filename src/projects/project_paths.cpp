#include "projects/project_paths.hpp"

#include "core/text.hpp"

namespace pm {

std::optional<fs::path> project_data_dir(Store& store, const std::string& id) {
  auto p = find_project(store, id);
  if (!p) return std::nullopt;
  return fs::path(p->path) / kDataFolderName;
}

Result<fs::path> project_root(Store& store, const std::string& id) {
  auto p = find_project(store, id);
  if (!p) return unknown_project(id);
  return fs::path(p->path);
}

Result<fs::path> project_data_file(Store& store, const std::string& id, const fs::path& name) {
  auto root = TRY(project_root(store, id));
  fs::path file = root / kDataFolderName / name;
  TRY(confined(root, file));
  return file;
}

Result<void> confined(const fs::path& root, const fs::path& path) {
  // The nearest part of the path that exists decides, links followed; a link leading nowhere
  // would be followed by a write and is refused like one leading out.
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return {};  // no folder yet: no link to follow
  fs::path probe = path;
  for (;;) {
    ec.clear();
    fs::path c = fs::canonical(probe, ec);
    if (!ec) {
      if (lies_under(c, base)) return {};
      break;
    }
    if (fs::is_symlink(fs::symlink_status(probe, ec)) || !probe.has_relative_path()) break;
    probe = probe.parent_path();
  }
  return Err(relative_to_root(root, path) + " m\u00e8ne hors du projet");
}

fs::path canonical_root(const fs::path& root) {
  std::error_code ec;
  auto c = fs::canonical(root, ec);
  return ec ? root : c;
}

bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // "/a/b/" iterates with a trailing empty element; it matches the end of "/a/b" as well.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string relative_to_root(const fs::path& root, const fs::path& path) {
  fs::path base = canonical_root(root);
  std::string out;
  if (lies_under(path, base)) {
    auto p = path.begin();
    for (auto r = base.begin(); r != base.end() && p != path.end(); ++r, ++p)
      if (r->empty()) break;
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    out = rest.string();
  } else {
    out = path.string();
  }
  // Separators are already "/" here; a backslash is part of a file name and stays.
  return lossy_utf8(out);
}

Inside resolve_inside(const fs::path& root, const fs::path& path) {
  Inside r;
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (ec) return r;
  if (!lies_under(c, canonical_root(root))) {
    r.outside = true;
    return r;
  }
  r.path = std::move(c);
  return r;
}

}  // namespace pm
