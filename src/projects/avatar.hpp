#pragma once
// The user's avatar: `avatar.png` in the configuration folder, always a 128×128 PNG.

#include <optional>

#include "core/app.hpp"
#include "core/json.hpp"

namespace pm {

inline constexpr std::uint32_t kAvatarSide = 128;

std::optional<fs::path> avatar_path(const App& app);
// The avatar as a PNG data URL, or null.
ojson avatar_read(const App& app);

}  // namespace pm
