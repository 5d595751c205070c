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

}  // namespace pm
