/*
 * Runs jobs on detached worker threads that are created on demand and end after ten idle seconds.
 * A submitted job joins a queue under the pool's mutex, then either wakes an idle worker or gets a
 * new thread. Whatever a job throws is caught in the worker and handed to the current panic hook,
 * so the thread goes on to the next job. The pools, their state and the hook are allocated once
 * and not freed, since detached threads may still use them.
 */
#include "core/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace pm {

namespace {
std::atomic<ThreadNamer> g_thread_namer{nullptr};

std::mutex g_hook_lock;

void default_hook(const std::string& where, const std::string& what) {
  std::fprintf(stderr, "thread '%s' panicked: %s\n", where.c_str(), what.c_str());
  std::fflush(stderr);
}

PanicHook& current_hook() {
  static PanicHook* hook = new PanicHook(default_hook);
  return *hook;
}
}  // namespace

void report_panic(const std::string& where, const std::string& what) {
  PanicHook hook;
  {
    std::lock_guard lock(g_hook_lock);
    hook = current_hook();
  }
  // Called on a copy with the lock released, so a slow hook holds up no other thread and may
  // itself reach report_panic.
  hook(where, what);
}

void wrap_panic_hook(const std::function<PanicHook(PanicHook)>& wrap) {
  std::lock_guard lock(g_hook_lock);
  current_hook() = wrap(current_hook());
}

void set_thread_namer(ThreadNamer namer) { g_thread_namer.store(namer, std::memory_order_release); }

struct ThreadPool::Impl {
  std::string name;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;

  void worker() {
    std::unique_lock lock(m);
    for (;;) {
      ++idle;
      bool got = cv.wait_for(lock, std::chrono::seconds(10), [&] { return !queue.empty(); });
      --idle;
      if (!got) return;  // idle long enough: let the thread go
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        report_panic(name, detail::describe_exception(std::current_exception()));
      }
      lock.lock();
    }
  }
};

ThreadPool::ThreadPool(const char* name) : impl_(new Impl{}) { impl_->name = name; }

Result<void> ThreadPool::submit(std::function<void()> job) {
  std::unique_lock lock(impl_->m);
  impl_->queue.push_back(std::move(job));
  // A woken worker still counts as idle until it runs, so the whole queue is compared. With 2
  // idle, a second queued job gives 2 >= 2 and a notify; a third gives 2 < 3 and a new thread.
  if (impl_->idle >= impl_->queue.size()) {
    impl_->cv.notify_one();
    return {};
  }
  try {
    std::thread t([impl = impl_] {
      if (auto namer = g_thread_namer.load(std::memory_order_acquire)) namer(impl->name);
      impl->worker();
    });
    t.detach();
  } catch (const std::system_error& e) {
    // The lock has been held since the push, so the last element is still this job.
    impl_->queue.pop_back();
    return Err(e.what());
  }
  return {};
}

ThreadPool& task_pool() {
  static ThreadPool* p = new ThreadPool("pm-task");
  return *p;
}

ThreadPool& blocking_pool() {
  static ThreadPool* p = new ThreadPool("pm-blocking");
  return *p;
}

namespace detail {
std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}
}  // namespace detail

}  // namespace pm
