// Failures as values: every call that can fail returns a Result, never a bool, an
// optional text or a variant whose meaning the caller has to remember.
#pragma once

#include <string>
#include <utility>
#include <variant>

// Xlib defines Status as a macro for int. The alias below is defined whatever came
// first; a header that may be read after Xlib's spells Result<Done> instead, so that
// its declarations cannot silently turn into int.
#pragma push_macro("Status")
#undef Status

namespace mc {

// A failure: a short text and, where the caller reports one, a code.
struct Failure {
  std::string message;
  long code = 0;
};

// True (ok) when it holds a value; false when it holds a Failure.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Failure& error() const { return std::get<1>(v_); }
  Failure& error() { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

// Result of a call that gives nothing back on success.
struct Done {};
using Status = Result<Done>;
inline Status done() { return Done{}; }
inline Failure fail(std::string message, long code = 0) { return Failure{std::move(message), code}; }

}  // namespace mc

#pragma pop_macro("Status")
