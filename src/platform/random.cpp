#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace pm {

Result<std::string> system_random_bytes(std::size_t n) {
  if (n > 256) return Err("too many random bytes asked at once");
  std::string out(n, '\0');
  for (;;) {
    // Up to 256 bytes never come back short once the pool is ready; EINTR only before.
    ssize_t got = ::getrandom(out.data(), n, 0);
    if (got == static_cast<ssize_t>(n)) return out;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err(std::strerror(errno));
    return Err("short read from the system random generator");
  }
}

Result<std::string> system_random_hex(std::size_t n) {
  std::string bytes = TRY(system_random_bytes(n));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace pm
