// Random bytes for keys and nonces.
#pragma once

#include <cstddef>

namespace mc {

// Fills `out` from the system's cryptographic generator, or from std::random_device
// when that fails.
void random_bytes(unsigned char* out, std::size_t size);

}  // namespace mc
