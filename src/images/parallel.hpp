#pragma once
// Shared by the picture work of this folder (not seen outside it): jobs spread over a few
// threads, for the large pictures a screen shot makes.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace pm::codec {

// At most eight: the rest of the program keeps cores of its own.
inline unsigned picture_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// Runs job(0) … job(count - 1) on up to `threads` threads (this one included); when no thread
// can be started the remaining jobs run here.
template <class Job>
void parallel_jobs(std::size_t count, unsigned threads, const Job& job) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) job(i);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads && t < count; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (...) {
      break;
    }
  }
  worker();
  for (auto& t : pool) t.join();
}

}  // namespace pm::codec
