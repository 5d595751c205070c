#pragma once
// Every store is written whole: new content goes to a temporary sibling that is renamed over
// the target, so a reader (or the next start) finds the old content or the new, never half.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pm {

// The error is the operating system's description; callers put their own phrase in front.
// An existing target keeps its permission bits; a new file gets `new_file_mode` (less the umask).
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned new_file_mode = 0644);

// The hidden temporary sibling name of a write of `path`: its name, this process and the counter.
std::string atomic_temp_name(const std::filesystem::path& path, std::uint64_t counter);
// The counter value the next write of this process will try first (for tests).
std::uint64_t atomic_write_counter();

std::string base64_encode(std::string_view bytes);

}  // namespace pm
