#pragma once
// The program's window icons carried in the executable, made at build time from its SVG icon.

#include <span>

#include "core/context.hpp"

namespace pm {
std::span<const WindowIcon> embedded_window_icons();
}
