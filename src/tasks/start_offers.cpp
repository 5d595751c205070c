/*
 * Tokens live in one mutex-guarded map: claiming flips an entry's flag, and only withdrawing
 * erases it.
 */
#include "tasks/start_offers.hpp"

namespace pm {

std::string StartOffers::offer(const std::string& project_id, const std::string& id) {
  std::lock_guard lock(m_);
  // The counter keeps repeated offers of one task apart: "1:p:t", then "2:p:t".
  std::string token = std::to_string(++next_) + ":" + project_id + ":" + id;
  open_.emplace(token, false);
  return token;
}

bool StartOffers::claim(const std::string& token) {
  std::lock_guard lock(m_);
  auto it = open_.find(token);
  // Test and flip share one lock, so two racing claims cannot both win.
  if (it == open_.end() || it->second) return false;
  it->second = true;
  return true;
}

void StartOffers::withdraw(const std::string& token) {
  std::lock_guard lock(m_);
  open_.erase(token);
}

Result<std::shared_ptr<StartOffers>> start_offers(const App& app) {
  auto offers = app.state<StartOffers>();
  if (!offers) return Err("start offers not managed");
  return offers;
}

}  // namespace pm
