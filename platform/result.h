// Result<T>: a value or an Error.
//
//   Result<int> r = Parse(text);
//   if (!r.ok()) return r.error();
//   use(*r);
//
// Result<void> (alias Status) carries only success or an Error. A Result made
// from an empty Error is a programming fault and aborts.
#ifndef VARNOC_PLATFORM_RESULT_H_
#define VARNOC_PLATFORM_RESULT_H_

#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/error.h"

namespace platform {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    if (!error_) std::abort();
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // The value, or `fallback` on failure.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: empty means success

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace platform

#endif  // VARNOC_PLATFORM_RESULT_H_
