/*
 * Starts one-off commands as supervised services, reports their start and end as events, and lists
 * a project's recent runs. A request gets a time-ordered id and a name, which is recorded before
 * the launch, and then goes to the supervisor. A waiter started through spawn_counted watches for
 * the end, while the caller either returns at once or waits for a limited time. Both share a flag
 * that tells the page whether the end still needs announcing. The list joins the supervisor's
 * snapshot with the recorded names, which sit behind their own lock.
 */
#include "processes/runs.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/commands.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "processes/command_bodies.hpp"
#include "projects/projects.hpp"

namespace pm {

namespace {

constexpr const char* kTarget = "app_lib::services";

// Keyed by project and run id: runs of two projects never share a name.
struct RunNames {
  std::mutex m;
  std::map<std::pair<std::string, std::string>, std::string> names;
};
// Allocated once and never deleted, so the table stays usable even while other static objects are
// destroyed at exit.
RunNames& run_names() {
  static RunNames* t = new RunNames();
  return *t;
}

std::atomic<bool> g_fail_waiters{false};

ojson opt_code(const std::optional<std::int32_t>& c) { return c ? ojson(*c) : ojson(nullptr); }

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  int32_t i = 0, len = static_cast<int32_t>(s.size());
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    // Moves `i` past one code point; malformed bytes give a negative `c` and are kept as part of
    // the word.
    U8_NEXT(s.data(), i, len, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Sends the end event only for a finished run; if the wait ends in another verdict, nothing goes
// out. A finish without an exit code is reported as -1.
void run_waiter(AppHandle app, Supervisor* sup, std::string project_id, std::string conversation, Service service,
                std::shared_ptr<std::atomic<bool>> notify) {
  auto v = wait_for_verdict(*sup, project_id, service, kRunWaiterLimit);
  if (v.type != Verdict::Finished || sup->closing) return;  // at exit the windows are closing
  ojson p = ojson::object();
  p["code"] = v.code.value_or(-1);
  p["conversation"] = conversation;
  p["id"] = service.id;
  p["name"] = service.name;
  // Read after the verdict, so it includes a change made by a caller that stopped waiting.
  p["notify"] = notify->load();
  p["projectId"] = project_id;
  (void)app->emit("runs://ended", p);
}

}  // namespace

ojson run_start_result_json(const RunStartResult& r) {
  ojson o = ojson::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["finished"] = r.finished;
  o["code"] = opt_code(r.code);
  return o;
}

ojson run_record_json(const RunRecord& r) {
  ojson o = ojson::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["running"] = r.running;
  o["code"] = opt_code(r.code);
  return o;
}

std::string next_run_id() {
  static std::mutex m;
  static std::int64_t last = 0;
  std::lock_guard lock(m);
  std::int64_t now = now_ms();
  // Keeps ids unique and rising when two calls share a millisecond or the clock steps back: with
  // last 1000 and now 1000 or 990, the next is 1001. The zero padding to 13 digits makes text
  // order match number order, which runs_list_collect relies on.
  last = now > last ? now : last + 1;
  return fmt::format("run-{:013}", last);
}

// A given name wins; a blank one is replaced by the first three words of the command, so `npm run
// build --fast` is named `npm run build`.
std::string run_name(const std::string& name, const std::string& command) {
  std::string n = trim(name);
  if (!n.empty()) return n;
  auto w = words(trim(command));
  if (w.size() > 3) w.resize(3);
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) out += (i ? " " : "") + w[i];
  return out;
}

std::optional<std::string> recorded_run_name(const std::string& project_id, const std::string& run_id) {
  auto& t = run_names();
  std::lock_guard lock(t.m);
  auto it = t.names.find({project_id, run_id});
  if (it == t.names.end()) return std::nullopt;
  return it->second;
}

Result<RunStartResult> run_start_blocking(const AppHandle& app, const Service& service, const std::string& project_id,
                                          const std::string& conversation, std::chrono::milliseconds timeout,
                                          bool wait) {
  auto store = app->state<Store>();
  auto sup = app->state<Supervisor>();
  Service copy = clone_service(service);
  auto outcome = TRY(start_service(app, *store, *sup, project_id, service));
  if (outcome.type != StartOutcome::Started) return Err(std::string("lancement refusé : ") + outcome_name(outcome));

  // Starts true when nobody waits. A waiting caller gets the result directly, so the flag stays
  // false unless its time runs out below.
  auto notify = std::make_shared<std::atomic<bool>>(!wait);
  // Started goes out before the waiter exists, so the page never hears of an end first.
  ojson started = ojson::object();
  started["conversation"] = conversation;
  started["id"] = copy.id;
  started["name"] = copy.name;
  started["projectId"] = project_id;
  (void)app->emit("runs://started", started);

  std::string failure = "[service " + service_key(project_id, copy.id) + "] suivi du lancement impossible : ";
  // Without a waiter the run goes on, but no end event is sent for it; a waiting caller still gets
  // its own verdict.
  if (g_fail_waiters) {
    log::warn(kTarget, failure + "thread creation refused");
  } else {
    Supervisor* s = sup.get();
    spawn_counted(*sup, failure, [app, s, project_id, conversation, copy, notify] {
      run_waiter(app, s, project_id, conversation, copy, notify);
    });
  }

  RunStartResult r{copy.id, copy.name, false, std::nullopt};
  if (!wait) return r;
  auto v = wait_for_verdict(*sup, project_id, copy, timeout);
  if (v.type == Verdict::Finished) {
    r.finished = true;
    r.code = v.code.value_or(-1);
  } else {
    // The caller leaves without a result, so the later end event must announce it.
    notify->exchange(true);
  }
  return r;
}

void fail_run_waiters_for_tests(bool fail) { g_fail_waiters = fail; }

Result<RunStartResult> run_start_body(const AppHandle& app, const std::string& project_id, const std::string& name,
                                      const std::string& command, const std::optional<std::string>& dir,
                                      const std::optional<std::string>& conversation, std::optional<bool> wait,
                                      std::optional<std::uint64_t> timeout_ms) {
  std::string cmd = trim(command);
  if (cmd.empty()) return Err("commande vide");
  Service s;
  s.id = next_run_id();
  s.name = run_name(name, cmd);
  s.dir = dir.value_or("");
  s.command = cmd;
  s.kind = Kind::Build;
  {
    // Recorded before the launch, so a list that already sees the process also finds its name.
    auto& t = run_names();
    std::lock_guard lock(t.m);
    t.names[{project_id, s.id}] = s.name;
  }
  // The limit is both the default and the ceiling. It is applied to the unsigned number, before
  // the conversion to a signed duration, so a huge value cannot overflow.
  auto timeout = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms.value_or(kRunMaxWaitMs), kRunMaxWaitMs));
  std::string conv = conversation.value_or("");
  bool w = wait.value_or(false);
  return blocking("lancement interrompu : ", [app, s, project_id, conv, timeout, w]() {
    return run_start_blocking(app, s, project_id, conv, timeout, w);
  });
}

std::vector<RunRecord> runs_list_collect(Supervisor& sup, const std::string& project_id) {
  // Taken before the names' lock, so the supervisor is not called while that lock is held.
  auto snapshot = project_process_snapshot(sup, project_id);
  auto& t = run_names();
  std::lock_guard lock(t.m);
  auto name_of = [&](const std::string& id) {
    auto it = t.names.find({project_id, id});
    return it == t.names.end() ? id : it->second;
  };
  std::vector<RunRecord> running, finished;
  for (const auto& [id, code] : snapshot) {
    // The supervisor also holds the project's ordinary services; the id prefix tells runs apart.
    if (!starts_with(id, "run-")) continue;
    if (code)
      finished.push_back(RunRecord{id, name_of(id), false, code});
    else
      running.push_back(RunRecord{id, name_of(id), true, std::nullopt});
  }
  // Descending ids put the newest first. Every running entry is kept, followed by at most three
  // finished ones: with 5 running and 1 to 4 finished, the order is 5, 4, 3, 2.
  auto by_id_desc = [](const RunRecord& a, const RunRecord& b) { return a.id > b.id; };
  std::stable_sort(running.begin(), running.end(), by_id_desc);
  std::stable_sort(finished.begin(), finished.end(), by_id_desc);
  if (finished.size() > 3) finished.resize(3);
  running.insert(running.end(), finished.begin(), finished.end());
  return running;
}

// Without a supervisor the answer is an empty list, not an error.
Result<ojson> runs_list_command(Args& a) {
  auto id = TRY(a.str("projectId"));
  auto sup = a.app()->state<Supervisor>();
  ojson out = ojson::array();
  if (sup)
    for (const auto& r : runs_list_collect(*sup, id)) out.push_back(run_record_json(r));
  return out;
}

Result<ojson> run_start_command(Args& a) {
  auto id = TRY(a.str("projectId"));
  auto name = TRY(a.str("name"));
  auto command = TRY(a.str("command"));
  auto dir = TRY(a.opt_str("dir"));
  auto conversation = TRY(a.opt_str("conversation"));
  auto wait = TRY(a.opt_bool("wait"));
  auto timeout = TRY(a.opt_u64("timeoutMs"));
  return run_start_result_json(TRY(run_start_body(a.app(), id, name, command, dir, conversation, wait, timeout)));
}

}  // namespace pm
