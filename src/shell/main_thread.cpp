/*
 * Wraps each posted job in a heap-allocated function, which a one-shot GLib idle source runs and
 * deletes on the main loop.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <thread>

namespace pm::gtk {
namespace {
std::thread::id g_main_id;

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  (*job)();
  delete job;
  return G_SOURCE_REMOVE;
}
}  // namespace

void claim_main_thread() { g_main_id = std::this_thread::get_id(); }
bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

void post_main(std::function<void()> job) {
  // Default priority, so jobs do not wait behind idle-priority work.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), nullptr);
}

}  // namespace pm::gtk
