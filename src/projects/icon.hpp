#pragma once
// The project icon: a custom icon in `.pellow-marsk` (icon.svg/png/ico/jpg), else the first usable
// picture among the files web and desktop projects commonly carry.

#include "core/json.hpp"
#include "projects/projects.hpp"

namespace pm {

inline constexpr std::uintmax_t kIconMaxBytes = 1024 * 1024;
inline constexpr std::uint32_t kIconBox = 96;
// The folder of a desktop web-view shell project, whose icons/128x128.png is a candidate.
extern const char* const kShellProjectFolder;

// {src, custom}; never fails.
ojson project_icon_info(const fs::path& root);
void clear_project_icons(const fs::path& root);

}  // namespace pm
