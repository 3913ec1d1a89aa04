/*
 * Fills the buffer with OpenSSL's RAND_bytes, falling back to std::random_device bytes when that
 * call fails.
 */
#include "core/random.hpp"

#include <openssl/rand.h>

#include <random>

namespace mc {

void random_bytes(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) {
    std::random_device rd;
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(rd());
  }
}

}  // namespace mc
