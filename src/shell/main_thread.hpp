#pragma once
// The GTK main thread owns every window; other threads post their window work to it and, when
// they need an answer, wait for it.

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace pm::gtk {

// Marks the calling thread as the main thread (the run routine, before the event loop).
void claim_main_thread();
bool on_main_thread();
// Runs `job` on the main thread later; never waits.
void post_main(std::function<void()> job);

// Runs `f` on the main thread and answers its result; runs it at once on the main thread itself.
template <class F>
auto on_main(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return f();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post_main([promise, fn = std::forward<F>(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  return future.get();
}

}  // namespace pm::gtk
