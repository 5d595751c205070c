#pragma once
// Bookmarked page addresses of a project, in `.pellow-marsk/bookmarks.json`, newest first.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "projects/projects.hpp"

namespace pm {

struct Bookmark {
  std::string url;
  std::string title;

  bool operator==(const Bookmark&) const = default;
};

// Same page: equal once cut at the first "#" and stripped of trailing "/".
bool same_url(std::string_view a, std::string_view b);
Result<std::vector<Bookmark>> parse_bookmarks(std::string_view text);
Result<std::string> bookmarks_text(const std::vector<Bookmark>& list);
std::vector<Bookmark> load_bookmarks(Store& store, const std::string& project_id);

}  // namespace pm
