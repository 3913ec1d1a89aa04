// The platform's old names for the result type in core/result.hpp, kept while rooms
// still spell them platform::Result and so on.
#pragma once

#include "core/result.hpp"

namespace mc::platform {

using mc::Done;
using mc::done;
using mc::fail;
using mc::Failure;
using mc::Result;
using mc::Status;

}  // namespace mc::platform
