#pragma once

namespace pm {
// Builds the desktop shell, runs the set-up sequence when the event loop is ready and the exit
// sequence when it ends. Never returns.
[[noreturn]] void run();
}  // namespace pm
