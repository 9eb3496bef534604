// Errors are values: an Error carries a message and, when it wraps another
// error, that cause. Nothing throws across a module boundary.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace lagwell {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // "context: cause", keeping the cause for is().
  static Error wrap(std::string_view context, const Error& cause) {
    return withCause(fmt::format("{}: {}", context, cause.message()), cause);
  }
  // A message of our own wording that still keeps the cause (the %w of a format),
  // optionally with a code of its own that callers test with is().
  static Error withCause(std::string message, const Error& cause, std::error_code code = {}) {
    Error e(std::move(message), code);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }
  // An operating-system failure, worded "what: strerror".
  static Error system(std::string_view what, std::error_code code) {
    return Error(fmt::format("{}: {}", what, code.message()), code);
  }
  static Error errnoError(std::string_view what);

  const std::string& message() const { return message_; }
  const std::error_code& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or one it wraps carries the code.
  bool is(std::error_code code) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ == code) return true;
    }
    return false;
  }
  // By meaning: a system's own code for the same condition matches too
  // (Windows reports its errors in the system category, never as errno).
  bool is(std::errc code) const {
    const auto want = std::make_error_condition(code);
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ == want) return true;
    }
    return false;
  }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Result of an operation that may fail: a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<const Error>(std::move(error))) {}  // NOLINT

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::shared_ptr<const Error> error_;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

}  // namespace lagwell

template <>
struct fmt::formatter<lagwell::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const lagwell::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
