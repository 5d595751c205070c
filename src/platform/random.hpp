#pragma once
// Bytes from the system's random generator (getrandom), for secrets such as session tokens.

#include <cstddef>
#include <string>

#include "core/result.hpp"

namespace pm {

// `n` random bytes (n at most 256), drawn in one call; an error names the system's reason.
Result<std::string> system_random_bytes(std::size_t n);
// `n` random bytes written as 2n lowercase hexadecimal digits (tokens, unique file names).
Result<std::string> system_random_hex(std::size_t n);

}  // namespace pm
