#include "tasks/start_offers.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace pm {

namespace {

struct Offers {
  std::mutex m;
  // Token -> claimed. Offers live only while their tool call waits, so the map stays small.
  std::unordered_map<std::string, bool> open;
  std::atomic<std::uint64_t> next{0};
};

Offers& offers() {
  static Offers o;
  return o;
}

}  // namespace

std::string offer_task_start(const std::string& project_id, const std::string& id) {
  auto& o = offers();
  std::string token = std::to_string(++o.next) + ":" + project_id + ":" + id;
  std::lock_guard lock(o.m);
  o.open.emplace(token, false);
  return token;
}

bool claim_task_start(const std::string& token) {
  auto& o = offers();
  std::lock_guard lock(o.m);
  auto it = o.open.find(token);
  if (it == o.open.end() || it->second) return false;
  it->second = true;
  return true;
}

void withdraw_task_start(const std::string& token) {
  auto& o = offers();
  std::lock_guard lock(o.m);
  o.open.erase(token);
}

}  // namespace pm
