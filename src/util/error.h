// Error values that cross module boundaries: a message, a kind that survives
// wrapping, and an optional cause. Nothing is thrown across modules.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quarnctl::util {

enum class ErrorKind {
  Other,
  NotFound,
  Conflict,
  Gone,
  Canceled,
  DeadlineExceeded,
  Unauthorized,
  Forbidden,
  Invalid,
  TooManyRequests,
  ServerError,
  Unavailable,  // the server could not be reached
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}
  // A new message around a cause: the kind of the cause is kept so that
  // isNotFound() and friends still recognise the wrapped error.
  Error(std::string message, const Error& cause)
      : message_(std::move(message)), kind_(cause.kind_), cause_(std::make_shared<const Error>(cause)) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // The HTTP status code of an API error, 0 for others.
  int code() const;
  Error withCode(int code) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
  int code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

bool isKind(const Error& e, ErrorKind kind);
inline bool isNotFound(const Error& e) { return isKind(e, ErrorKind::NotFound); }
inline bool isConflict(const Error& e) { return isKind(e, ErrorKind::Conflict); }
inline bool isGone(const Error& e) { return isKind(e, ErrorKind::Gone); }
inline bool isCanceled(const Error& e) {
  return isKind(e, ErrorKind::Canceled) || isKind(e, ErrorKind::DeadlineExceeded);
}

namespace detail {
template <class T>
inline constexpr bool isError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <class First, class... Rest>
const Error* firstError(const First& first, const Rest&... rest) {
  if constexpr (isError<First>) {
    return &first;
  } else if constexpr (sizeof...(Rest) > 0) {
    return firstError(rest...);
  } else {
    return nullptr;
  }
}
}  // namespace detail

// Like Go's fmt.Errorf with %w: the message is formatted with fmt (an Error
// argument prints its message) and the first Error argument becomes the cause.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if constexpr (sizeof...(Args) > 0) {
    if (const Error* cause = detail::firstError(args...)) return Error(std::move(text), *cause);
  }
  return Error(std::move(text));
}

// Joins several errors: their texts one per line, the kind of the first.
Error join(const std::vector<Error>& errors);

}  // namespace quarnctl::util

template <>
struct fmt::formatter<quarnctl::util::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarnctl::util::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
