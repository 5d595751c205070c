#pragma once
// The page carried in the executable, generated at build time from ui/dist.

#include "core/context.hpp"

namespace pm {
const EmbeddedPage& embedded_page();
}
