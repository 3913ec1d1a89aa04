// Shared bits of the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "store/credentials.hpp"

namespace mc::fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A credential store that keeps nothing and refuses nothing, so that settings saves
// never reach the session's keyring.
class NullCredentials : public store::CredentialStore {
 public:
  std::optional<std::string> read_token() override { return std::nullopt; }
  mc::Status write_token(const std::string&) override { return mc::done(); }
  mc::Status delete_token() override { return mc::done(); }
};

// A private settings folder for the whole run (XDG_CONFIG_HOME and HOME point there).
inline std::string private_settings_home() {
  char tmpl[] = "/tmp/mc-fuzz-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) std::abort();
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  ::setenv("HOME", dir, 1);
  return dir;
}

// Trips the sanitizers' crash handling when an invariant does not hold.
#define MC_FUZZ_CHECK(cond) \
  do {                      \
    if (!(cond)) {          \
      __builtin_trap();     \
    }                       \
  } while (0)

}  // namespace mc::fuzz
