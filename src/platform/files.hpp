#pragma once
// Reading a whole file, the way every store and document reader does.

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace pm {

// The file's bytes; the error is the system's description (a folder gives "Is a directory").
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace pm
