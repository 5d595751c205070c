#pragma once
// Writing a file that must never replace another: the bytes go to a temporary sibling created
// exclusively, which is then moved into place only where no file stands yet.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pm {

// Places `bytes` at `<folder>/<stem><ext>`, or `<stem>-2<ext>`, `-3`… when taken, and answers
// the path used. The folder must exist. On failure nothing is left behind; the error is the
// system's text.
Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder, const std::string& stem,
                                             const std::string& ext, std::string_view bytes);

}  // namespace pm
