#include "platform/resources.hpp"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>

namespace pm {
namespace {

struct rlimit g_started {};
std::atomic<bool> g_raised{false};

}  // namespace

void raise_descriptor_limit() {
  if (g_raised.exchange(true)) return;
  struct rlimit now {};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  g_started = now;
  if (now.rlim_cur == now.rlim_max) return;
  now.rlim_cur = now.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &now);
}

void restore_child_descriptor_limit() {
  if (g_started.rlim_cur != 0) (void)::setrlimit(RLIMIT_NOFILE, &g_started);
}

std::size_t descriptors_left() {
  struct rlimit now {};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;  // no descriptor even for this: none left
  std::size_t open = 0;
  while (::readdir(dir)) ++open;
  ::closedir(dir);
  open = open >= 3 ? open - 3 : 0;  // ".", ".." and the listing's own descriptor
  return now.rlim_cur > open ? static_cast<std::size_t>(now.rlim_cur) - open : 0;
}

void return_free_memory() { ::malloc_trim(0); }

void map_large_blocks() {
  // The allocator otherwise raises its threshold after each large block it frees, and the next
  // large ones (an agent's 20 MB chunks) then stay in the heap once freed.
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace pm
