#pragma once
// A ceiling on the memory that requests from outside hold at once: each takes a lease on what
// its body and the value read from it may cost before reading, and gives it back when done.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace pm {

class MemoryBudget {
 public:
  // `after_large` runs (outside any lock) once a lease of at least `large` bytes is given back
  // and nothing large is held any more: the place to hand freed memory back to the system.
  MemoryBudget(std::size_t total, std::function<void()> after_large = {}, std::size_t large = 1024 * 1024);

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    explicit operator bool() const { return state_ != nullptr; }
    std::size_t bytes() const { return bytes_; }
    // Gives the lease back early.
    void release();

   private:
    friend class MemoryBudget;
    struct State;
    Lease(std::shared_ptr<State> state, std::size_t bytes) : state_(std::move(state)), bytes_(bytes) {}
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  // A lease on `bytes`, or an empty one when the budget cannot hold them now.
  Lease take(std::size_t bytes);
  std::size_t in_use() const;
  std::size_t total() const;

 private:
  std::shared_ptr<Lease::State> state_;
};

}  // namespace pm
