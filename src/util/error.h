#pragma once
// Errors are values: a message, an optional cause that stays reachable, and an
// identity that fixed errors (sentinels) and error kinds are compared by.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesk::util {

// A family of errors recognised by kind rather than text (for example "the
// console is not configured"); compare with IsKind. Define one as a static
// object and pass its address.
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  // The empty error: "no error". Only Result<void> holds one.
  Error() = default;

  // A plain error with its own message.
  static Error New(std::string message);
  // A fixed error compared by identity: define once, e.g.
  //   inline const Error ErrClosed = Error::Sentinel("use of closed connection");
  static Error Sentinel(std::string message);
  // An error of the given kind.
  static Error OfKind(const ErrorKind* kind, std::string message);
  // An error whose message is given in full but which keeps `cause`
  // reachable (Is/IsKind look through it).
  static Error Wrapping(std::string message, Error cause);

  bool empty() const { return rep_ == nullptr; }
  // The full text, as printed after "vesk: ".
  const std::string& message() const;
  // The wrapped error, or the empty error.
  Error cause() const;
  const ErrorKind* kind() const;

  friend bool Is(const Error& err, const Error& target);
  friend bool SameError(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    const ErrorKind* kind = nullptr;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when err or any error it wraps is target (identity, not text).
bool Is(const Error& err, const Error& target);
// True when err or any error it wraps is of the given kind.
bool IsKind(const Error& err, const ErrorKind* kind);
// "prefix: <err>", keeping err reachable.
Error Wrap(const Error& err, std::string_view prefix);

// Value or error. [[nodiscard]] so that a failure cannot be dropped silently.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  bool has_value() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT: implicit by design
  bool ok() const { return err_.empty(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace vesk::util
