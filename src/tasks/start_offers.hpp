#pragma once
// The agent's requests to start a task, offered to every workshop window and taken by the first
// window that claims one: two windows of one project never run the same request twice.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/app.hpp"
#include "core/result.hpp"

namespace pm {

// The open offers, as the app manages them.
class StartOffers {
 public:
  // A new offer for the task `id` of the project; the token travels with "tasks://start".
  std::string offer(const std::string& project_id, const std::string& id);
  // True for the first claim of a live offer, false for every later one and for a withdrawn offer.
  bool claim(const std::string& token);
  // The tool gave up waiting: a late window can no longer claim the offer.
  void withdraw(const std::string& token);

 private:
  std::mutex m_;
  // Token -> claimed. Offers live only while their tool call waits, so the map stays small.
  std::unordered_map<std::string, bool> open_;
  std::uint64_t next_ = 0;
};

// The offers as the app manages them; the error says they are not.
Result<std::shared_ptr<StartOffers>> start_offers(const App& app);

}  // namespace pm
