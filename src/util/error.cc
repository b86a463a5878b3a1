#include "util/error.h"

namespace vesk::util {

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::OfKind(const ErrorKind* kind, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  return Error(std::move(rep));
}

Error Error::Wrapping(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

const ErrorKind* Error::kind() const { return rep_ ? rep_->kind : nullptr; }

bool Is(const Error& err, const Error& target) {
  if (target.rep_ == nullptr) return err.rep_ == nullptr;
  for (const Error::Rep* r = err.rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

bool IsKind(const Error& err, const ErrorKind* kind) {
  for (Error e = err; !e.empty(); e = e.cause()) {
    if (e.kind() == kind) return true;
  }
  return false;
}

Error Wrap(const Error& err, std::string_view prefix) {
  std::string msg(prefix);
  msg += ": ";
  msg += err.message();
  return Error::Wrapping(std::move(msg), err);
}

}  // namespace vesk::util
