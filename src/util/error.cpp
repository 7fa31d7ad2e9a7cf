/*
 * Searches errors along their cause chain, from the outermost inwards, for a status code or a
 * kind, and merges lists of errors into one.
 */
#include "util/error.h"

#include <vector>

namespace quarnctl::util {

int Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

Error Error::withCode(int code) const {
  Error copy = *this;
  copy.code_ = code;
  return copy;
}

bool isKind(const Error& e, ErrorKind kind) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    if (cur->kind() == kind) return true;
  }
  return false;
}

Error join(const std::vector<Error>& errors) {
  if (errors.empty()) return Error();
  // A single error is returned whole, with its cause and code; a merged one carries only text and
  // kind.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += errors[i].message();
  }
  return Error(std::move(text), errors.front().kind());
}

}  // namespace quarnctl::util
