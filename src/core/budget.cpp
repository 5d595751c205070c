/*
 * Counts the bytes lent out against a fixed ceiling. take adds to the count under the lock, and
 * the lease subtracts the same amount when it is released, assigned over or destroyed. Budget and
 * leases share one state object, so a lease may outlive its budget.
 */
#include "core/budget.hpp"

namespace pm {

struct MemoryBudget::Lease::State {
  std::mutex m;
  std::size_t total = 0, used = 0, large = 0, large_held = 0;
  std::function<void()> after_large;
};

MemoryBudget::MemoryBudget(std::size_t total, std::function<void()> after_large, std::size_t large)
    : state_(std::make_shared<Lease::State>()) {
  state_->total = total;
  state_->after_large = std::move(after_large);
  state_->large = large;
}

MemoryBudget::Lease MemoryBudget::take(std::size_t bytes) {
  std::lock_guard lock(state_->m);
  // used never exceeds total, so this difference cannot wrap, while used + bytes could. With total
  // 100 and used 60, 40 bytes fit and 41 get an empty lease.
  if (bytes > state_->total - state_->used) return {};
  state_->used += bytes;
  if (bytes >= state_->large) ++state_->large_held;
  return Lease(state_, bytes);
}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(state_->m);
  return state_->used;
}

std::size_t MemoryBudget::total() const { return state_->total; }

MemoryBudget::Lease::Lease(Lease&& other) noexcept : state_(std::move(other.state_)), bytes_(other.bytes_) {
  other.bytes_ = 0;
}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The lease held so far goes back first, otherwise its bytes would stay counted.
    release();
    state_ = std::move(other.state_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

MemoryBudget::Lease::~Lease() { release(); }

void MemoryBudget::Lease::release() {
  if (!state_) return;
  bool give_back = false;
  {
    std::lock_guard lock(state_->m);
    state_->used -= bytes_;
    if (bytes_ >= state_->large) give_back = --state_->large_held == 0;
  }
  // The lock is already let go here, so the callback may itself call take or in_use.
  if (give_back && state_->after_large) state_->after_large();
  state_.reset();
  bytes_ = 0;
}

}  // namespace pm
