/*
 * Carries success or failure as a return value: a function returns either its value or
 * `Err(text)`, and both convert implicitly to the Result. Callers test `ok()` before reading
 * either side, or let TRY unwrap the value and return early on failure.
 */
#pragma once
// Errors are values: a body answers its value or the one error text the page shows unchanged.

#include <string>
#include <utility>
#include <variant>

namespace pm {

struct Error {
  std::string message;
};

inline Error Err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  // Tells success, not content: a `Result<bool>` holding false still tests true.
  explicit operator bool() const { return ok(); }

  // Throws std::bad_variant_access when an error is held, as do `*` and `->`.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // Returns by value so that TRY's result outlives its local Result; `ok()` stays true afterwards,
  // over a moved-from value.
  T release_value() { return std::get<0>(std::move(v_)); }

  const std::string& error() const { return std::get<1>(v_).message; }
  // A bare Error converts to any Result, so TRY can pass a `Result<int>` failure out of a function
  // returning `Result<void>`.
  Error release_error() { return std::get<1>(std::move(v_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Empty on success, where the general template's `error()` throws.
  const std::string& error() const { return err_.message; }
  Error release_error() { return std::move(err_); }
  void release_value() {}

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace pm

// Unwraps a Result or returns its error from the enclosing function (GNU statement expression).
#define TRY(expr)                                      \
  ({                                                   \
    auto _pm_try = (expr);                             \
    if (!_pm_try.ok()) return _pm_try.release_error(); \
    _pm_try.release_value();                           \
  })
