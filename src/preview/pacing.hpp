#pragma once
// The pacing of a page's layer: posts of one page are counted before they are even parsed, so a
// layer gone wrong (or a page that drives it) cannot flood the program with remarks, titles or
// tabs. Posts and their bytes come from allowances that refill at a steady rate. Tabs come from a
// small allowance of their own, so a person opening three links in a row gets all three, while a
// page clicking its own links gets two a second after the first few.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace pm {

class LayerPaces {
 public:
  // One post of `bytes` from the page of `tab_id`, taken from its allowances when they hold it.
  bool post_allowed(const std::string& tab_id, std::size_t bytes);
  // One tab opened from the page of `tab_id`.
  bool tab_allowed(const std::string& tab_id);

 private:
  struct Pace {
    // A new page starts with every allowance full: long ago, it had all its time to refill.
    bool fresh = true;
    double posts_left = 0, bytes_left = 0, tabs_left = 0;
    std::chrono::steady_clock::time_point posts_at{}, tabs_at{};
  };
  std::mutex m_;
  std::map<std::string, Pace> paces_;  // by tab
};

}  // namespace pm
