// Error values. Every failure travels up as an Error: a message and, when
// the error wraps another one, that cause. Only main prints an error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vk {

class Error {
 public:
  explicit Error(std::string message) : msg_(std::move(message)) {}

  // An operating-system error: "op path: reason", the reason being the
  // system's description of errnum in lower case.
  static Error sys(std::string_view op, std::string_view path, int errnum);

  // Returns the error "prefix: <this message>" whose cause is this error.
  Error wrap(std::string_view prefix) const;

  const std::string& message() const { return msg_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }
  // errno of a system error (of this error or the innermost cause), else 0.
  int errnum() const;

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  int errnum_ = 0;
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> failSys(std::string_view op, std::string_view path, int errnum) {
  return std::unexpected<Error>(Error::sys(op, path, errnum));
}

// The system's description of errnum in lower case ("no such file or directory").
std::string errnoText(int errnum);

}  // namespace vk
