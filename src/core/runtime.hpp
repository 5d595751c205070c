#pragma once
// The asynchronous side of the command layer: a pool for command tasks and a pool for blocking
// work. Both grow on demand and let idle threads go, so a slow git call never starves a dialog.

#include <exception>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.hpp"

namespace pm {

// Called with a description when a task or blocking job throws. It hands both to the panic
// hook: by default a line on stderr; the panic log (app) wraps it once.
void report_panic(const std::string& where, const std::string& what);
using PanicHook = std::function<void(const std::string& where, const std::string& what)>;
// Replaces the hook with what `wrap` makes of the current one.
void wrap_panic_hook(const std::function<PanicHook(PanicHook)>& wrap);

// Names the calling thread. The core holds no system code, so the program hands the platform's
// function in at start-up; without one (tests, tools) workers keep the name they inherit.
using ThreadNamer = void (*)(std::string_view name);
void set_thread_namer(ThreadNamer namer);

class ThreadPool {
 public:
  explicit ThreadPool(const char* name);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Runs the job on an idle thread or a new one, named after the pool. Fails only when no
  // thread can be created.
  Result<void> submit(std::function<void()> job);

 private:
  struct Impl;
  Impl* impl_;  // lives for the process: worker threads may still hold it at exit
};

ThreadPool& task_pool();
ThreadPool& blocking_pool();

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

std::string describe_exception(std::exception_ptr e);
}  // namespace detail

// Runs `f` on the blocking pool and waits for it. The error is the job's failure (it threw, or
// no thread could take it), described the way the page then sees it after the caller's phrase.
template <class F>
auto run_blocking(F&& f) -> Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  auto submitted = blocking_pool().submit([promise, fn = std::forward<F>(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!submitted.ok()) return Err("task cancelled: " + submitted.error());
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (...) {
    auto what = detail::describe_exception(std::current_exception());
    report_panic("blocking job", what);
    return Err("task panicked with message \"" + what + "\"");
  }
}

// The usual form: a job that answers a Result, with the command's own phrase in front of a job
// failure ("thumbnail interrupted: "). The job's own error passes through unchanged.
template <class F>
auto blocking(const std::string& phrase, F&& f) -> std::invoke_result_t<F> {
  auto r = run_blocking(std::forward<F>(f));
  if (!r.ok()) return Err(phrase + r.error());
  return r.release_value();
}

}  // namespace pm
