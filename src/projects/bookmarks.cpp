#include "projects/bookmarks.hpp"
#include "projects/project_paths.hpp"

#include "platform/atomic.hpp"
#include "core/commands.hpp"
#include "platform/files.hpp"
#include "core/keyed_lock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace pm {

namespace {

constexpr const char* kTarget = "app_lib::bookmarks";
KeyedLock g_bookmark_files;

Result<fs::path> bookmarks_path(Store& store, const std::string& id) {
  return project_data_file(store, id, "bookmarks.json");
}

std::string_view url_key(std::string_view u) {
  if (auto hash = u.find('#'); hash != std::string_view::npos) u = u.substr(0, hash);
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  return u;
}

struct Loaded {
  std::vector<Bookmark> list;
  bool unreadable = false;  // the file exists but is not a bookmark list
};

Loaded load_from(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return {};
  auto read = read_whole_file(file);
  if (!read.ok()) return {{}, true};
  std::string text = read.release_value();
  if (!is_valid_utf8(text)) return {{}, true};
  auto parsed = parse_bookmarks(text);
  if (!parsed.ok()) return {{}, true};
  return {parsed.release_value(), false};
}

ojson to_json(const std::vector<Bookmark>& list) {
  ojson arr = ojson::array();
  for (const auto& b : list) arr.push_back(ojson{{"url", b.url}, {"title", b.title}});
  return arr;
}

Result<void> save_to(const fs::path& file, const std::vector<Bookmark>& list) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Err("cannot create: " + ec.message());
  auto text = to_pretty(to_json(list));
  if (!text.ok()) return Err("cannot write: " + text.error());
  auto w = write_atomic(file, *text);
  if (!w.ok()) return Err("cannot write: " + w.error());
  return {};
}

// Reads, changes and writes the list under the file's lock, so that two changes never lose
// one another.
Result<ojson> change_bookmarks(Store& store, const std::string& id,
                               const std::function<void(std::vector<Bookmark>&)>& change) {
  auto file = TRY(bookmarks_path(store, id));
  auto lock = g_bookmark_files.lock(file.string());
  auto loaded = load_from(file);
  if (loaded.unreadable) {
    // The change starts from an empty list; keep what was there for the user to recover.
    fs::path aside = file;
    aside += ".bak";
    std::error_code ec;
    fs::copy_file(file, aside, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return Err("cannot write: bookmarks.json is unreadable and could not be copied aside (" + ec.message() + ")");
    log::warn(kTarget, "bookmarks.json illisible : copie gardée dans " + aside.string());
  }
  change(loaded.list);
  TRY(save_to(file, loaded.list));
  return to_json(loaded.list);
}

void add_or_retitle(std::vector<Bookmark>& list, const std::string& url, const std::string& title, bool always) {
  std::string t = trim(title);
  for (auto& b : list) {
    if (same_url(b.url, url)) {
      if (always || !t.empty()) b.title = t;
      return;
    }
  }
  list.insert(list.begin(), Bookmark{trim(url), t});
}

}  // namespace

bool same_url(std::string_view a, std::string_view b) { return url_key(a) == url_key(b); }

Result<std::vector<Bookmark>> parse_bookmarks(std::string_view text) {
  json root = TRY(parse_strict(text));
  if (!root.is_array()) return Err("expected an array");
  std::vector<Bookmark> out;
  for (const auto& v : root) {
    if (!v.is_object()) return Err("expected an object");
    auto url = v.find("url");
    if (url == v.end() || !url->is_string()) return Err("missing field `url`");
    Bookmark b{url->get<std::string>(), ""};
    if (auto t = v.find("title"); t != v.end()) {
      if (!t->is_string()) return Err("invalid type for `title`");
      b.title = t->get<std::string>();
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<Bookmark> load_bookmarks(Store& store, const std::string& id) {
  auto file = bookmarks_path(store, id);
  if (!file.ok()) return {};
  return load_from(*file).list;
}

void register_bookmarks_commands(CommandTable& t) {
  t.sync("bookmarks_list", [](Args& a) -> Result<ojson> {
    auto store = TRY(a.state<Store>("store"));
    auto id = TRY(a.str("projectId"));
    return to_json(load_bookmarks(*store, id));
  });

  t.sync("bookmark_add", [](Args& a) -> Result<ojson> {
    auto store = TRY(a.state<Store>("store"));
    auto id = TRY(a.str("projectId"));
    auto url = TRY(a.str("url"));
    auto title = TRY(a.str("title"));
    return change_bookmarks(*store, id, [&](auto& list) { add_or_retitle(list, url, title, false); });
  });

  t.sync("bookmark_rename", [](Args& a) -> Result<ojson> {
    auto store = TRY(a.state<Store>("store"));
    auto id = TRY(a.str("projectId"));
    auto url = TRY(a.str("url"));
    auto title = TRY(a.str("title"));
    return change_bookmarks(*store, id, [&](auto& list) { add_or_retitle(list, url, title, true); });
  });

  t.sync("bookmark_remove", [](Args& a) -> Result<ojson> {
    auto store = TRY(a.state<Store>("store"));
    auto id = TRY(a.str("projectId"));
    auto url = TRY(a.str("url"));
    return change_bookmarks(*store, id, [&](std::vector<Bookmark>& list) {
      std::erase_if(list, [&](const Bookmark& b) { return same_url(b.url, url); });
    });
  });
}

}  // namespace pm
