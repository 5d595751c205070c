/*
 * Keeps each project's bookmarks as a JSON array and answers the list to the page. Add, rename and
 * remove each hand a small edit to one shared helper, which reads the file, applies the edit,
 * writes the result and returns the new list. Two addresses count as the same page when their
 * reduced forms match, and add, rename and remove all rely on that one comparison. Plain listing
 * goes through the same store without writing a new list.
 */
#include "projects/bookmarks.hpp"

#include "core/commands.hpp"
#include "core/text.hpp"
#include "platform/json_store.hpp"
#include "projects/command_bodies.hpp"
#include "projects/project_paths.hpp"

namespace pm {

namespace {

// An unreadable list reads as empty; a change starts from empty, after keeping a copy of it.
JsonStore& bookmark_files() {
  // One store for the whole program, built on first use. Reads and changes must both go through
  // it, since the lock that keeps changes apart belongs to it.
  static JsonStore store(
      StoreWords{
          .target = "app_lib::bookmarks",
          .kept = [](const SetAside& a) { return "bookmarks.json illisible : copie gardée dans " + a.copy.string(); },
          .lost =
              [](const SetAside& a) {
                return "bookmarks.json is unreadable and could not be copied aside (" + a.why + ")";
              },
      },
      /*makes_folder=*/true);
  return store;
}

Result<fs::path> bookmarks_path(Store& store, const std::string& id) {
  return project_data_file(store, id, "bookmarks.json");
}

std::string_view url_key(std::string_view u) {
  // The fragment goes first, as it may hide a slash: "a/b/#top" becomes "a/b/", then "a/b". Letter
  // case and query are compared as written. The view returned points into the argument.
  if (auto hash = u.find('#'); hash != std::string_view::npos) u = u.substr(0, hash);
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  return u;
}

ojson to_json(const std::vector<Bookmark>& list) {
  ojson arr = ojson::array();
  for (const auto& b : list) arr.push_back(ojson{{"url", b.url}, {"title", b.title}});
  return arr;
}

// What the encoder writes the decoder must accept, or the next read would treat the list as
// unreadable.
const Codec<std::vector<Bookmark>> kCodec{parse_bookmarks, bookmarks_text};

// Reads, changes and writes the list under the file's lock, so that two changes never lose
// one another.
Result<ojson> change_bookmarks(Store& store, const std::string& id,
                               const std::function<void(std::vector<Bookmark>&)>& change) {
  auto file = TRY(bookmarks_path(store, id));
  auto list = TRY(bookmark_files().change<std::vector<Bookmark>>(file, kCodec, [&](std::vector<Bookmark>& list) {
    change(list);
    // An edit cannot fail, so success is always reported to the store.
    return Result<void>();
  }));
  return to_json(list);
}

void add_or_retitle(std::vector<Bookmark>& list, const std::string& url, const std::string& title, bool always) {
  std::string t = trim(title);
  for (auto& b : list) {
    if (same_url(b.url, url)) {
      // Adding a known page with a blank title keeps the old title, while renaming (`always`)
      // clears it. The stored address and its place in the list stay as they were.
      if (always || !t.empty()) b.title = t;
      return;
    }
  }
  // Front of the list, for newest first. A rename of a page that is not in the list also lands
  // here and adds it.
  list.insert(list.begin(), Bookmark{trim(url), t});
}

}  // namespace

bool same_url(std::string_view a, std::string_view b) { return url_key(a) == url_key(b); }

Result<std::string> bookmarks_text(const std::vector<Bookmark>& list) {
  auto text = to_pretty(to_json(list));
  if (!text.ok()) return Err("cannot write: " + text.error());
  return text;
}

Result<std::vector<Bookmark>> parse_bookmarks(std::string_view text) {
  json root = TRY(parse_strict(text));
  if (!root.is_array()) return Err("expected an array");
  std::vector<Bookmark> out;
  for (const auto& v : root) {
    // One bad element refuses the whole list; dropping it alone would lose it for good at the next
    // write.
    if (!v.is_object()) return Err("expected an object");
    Bookmark b;
    b.url = TRY(string_member(v, "url", true, {.not_text = "missing field `{key}`"}));
    // A title may be missing, an address may not.
    b.title = TRY(string_member(v, "title", false, {.not_text = "invalid type for `{key}`"}));
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<Bookmark> load_bookmarks(Store& store, const std::string& id) {
  auto file = bookmarks_path(store, id);
  // An unknown project reads as having no bookmarks; the commands that change the list report the
  // error instead.
  if (!file.ok()) return {};
  return bookmark_files().read_keeping(*file, kCodec.decode).value;
}

Result<ojson> bookmarks_list_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  return to_json(load_bookmarks(*store, id));
}

Result<ojson> bookmark_add_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto url = TRY(a.str("url"));
  auto title = TRY(a.str("title"));
  return change_bookmarks(*store, id, [&](auto& list) { add_or_retitle(list, url, title, false); });
}

Result<ojson> bookmark_rename_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto url = TRY(a.str("url"));
  auto title = TRY(a.str("title"));
  return change_bookmarks(*store, id, [&](auto& list) { add_or_retitle(list, url, title, true); });
}

Result<ojson> bookmark_remove_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto url = TRY(a.str("url"));
  return change_bookmarks(*store, id, [&](std::vector<Bookmark>& list) {
    // Removes each entry for the same page, should the file hold several; an address not found
    // leaves the list unchanged and is no error.
    std::erase_if(list, [&](const Bookmark& b) { return same_url(b.url, url); });
  });
}

}  // namespace pm
