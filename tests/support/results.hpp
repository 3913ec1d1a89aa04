// Reading a Result in a test without tripping over the side it does not hold.
#pragma once

#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mc::test {

// The failure's text; empty when the result holds a value.
template <typename T>
std::string failure_text(const Result<T>& r) {
  return r ? std::string() : r.error().message;
}

// The value; null when the result holds a failure.
inline Json value_or_null(const Result<Json>& r) { return r ? *r : Json(); }

}  // namespace mc::test
