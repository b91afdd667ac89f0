#pragma once
// The one error vocabulary of every layer.
//
// Error carries the text a caller prints or logs, for a failed system call the errno that caused
// it, and, where a caller must tell cases apart, a kind. Result<T> is either a value or an Error.
// An operation that gives no value returns MaybeError. Both are read the same way: ok() is true
// on success (as Abseil's and LevelDB's Status::ok()); MaybeError has no conversion to bool, so
// `if (error)` cannot be read the wrong way round. Both must be read: dropping one is a
// compile-time warning, and where an error really does not matter the caller says so with a
// (void) cast. Reading the wrong side of either is a broken invariant and aborts. All are plain
// values: not shared, no thread-safety concerns.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform::base {

// What a caller may need to know of an error beyond its text. Most errors are kOther.
enum class ErrorKind {
  kOther,
  kClosed,  // the object was closed on purpose (a server's Close or Shutdown)
};

struct Error {
  std::string text;
  int code = 0;  // errno of a failed system call; 0 when the error is not one
  ErrorKind kind = ErrorKind::kOther;
};

// Success, or the error that stopped an operation that has no value to give:
//   if (MaybeError error = Write(); !error.ok()) return error;
class [[nodiscard]] MaybeError {
 public:
  MaybeError() = default;
  MaybeError(std::nullopt_t) {}                          // NOLINT: implicit by design
  MaybeError(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  // True on success, as Result<T>::ok().
  bool ok() const { return !error_.has_value(); }

  const Error& value() const {
    if (!error_) std::abort();
    return *error_;
  }
  Error& value() {
    if (!error_) std::abort();
    return *error_;
  }
  const Error& operator*() const { return value(); }
  Error& operator*() { return value(); }
  const Error* operator->() const { return &value(); }
  Error* operator->() { return &value(); }

  friend bool operator==(const MaybeError& e, std::nullopt_t) { return e.ok(); }

 private:
  std::optional<Error> error_;
};

// Success: the empty MaybeError.
inline constexpr std::nullopt_t kOk = std::nullopt;

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    if (!ok()) std::abort();
    return std::get<0>(state_);
  }
  const T& value() const& {
    if (!ok()) std::abort();
    return std::get<0>(state_);
  }
  T&& value() && {
    if (!ok()) std::abort();
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (ok()) std::abort();
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

}  // namespace platform::base
