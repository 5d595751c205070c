#pragma once
// One mutex per key (a store's file path), so that read-modify-write cycles on the same file are
// serialised while different projects proceed side by side. Mutexes are kept for the process's
// life: there are few keys (one per project and store).

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pm {

class KeyedLock {
 public:
  std::unique_lock<std::mutex> lock(const std::string& key) {
    std::shared_ptr<std::mutex> m;
    {
      std::lock_guard guard(m_);
      auto& slot = locks_[key];
      if (!slot) slot = std::make_shared<std::mutex>();
      m = slot;
    }
    return std::unique_lock<std::mutex>(*m);
  }

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace pm
