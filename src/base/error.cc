/*
 * Builds error messages and chains them: sys records the errno, wrap puts a prefix before the text
 * and keeps the old error as cause, and errnum searches that chain.
 */
#include "base/error.h"

#include <string.h>

namespace vk {

std::string errnoText(int errnum) {
  // Null for a number the C library does not know, hence the numeric fallback.
  const char* d = strerrordesc_np(errnum);
  std::string s = d ? std::string(d) : "errno " + std::to_string(errnum);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Error Error::sys(std::string_view op, std::string_view path, int errnum) {
  std::string m;
  m.reserve(op.size() + path.size() + 40);
  m.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
  Error e(std::move(m));
  e.errnum_ = errnum;
  return e;
}

Error Error::wrap(std::string_view prefix) const {
  std::string m;
  m.reserve(prefix.size() + 2 + msg_.size());
  m.append(prefix).append(": ").append(msg_);
  Error e(std::move(m));
  // The copy shares any deeper causes through their pointers. The new error's own errnum_ stays 0,
  // which sends errnum() on to the cause.
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

int Error::errnum() const {
  if (errnum_ != 0) return errnum_;
  return cause_ ? cause_->errnum() : 0;
}

}  // namespace vk
