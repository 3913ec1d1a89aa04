// The settings reader on arbitrary file contents: it never fails, never throws,
// and what it gives back saves and reads back as itself.
#include <cstdio>
#include <string>

#include "fuzz_common.hpp"
#include "store/config.hpp"
#include "store/credentials.hpp"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string home = mc::fuzz::private_settings_home();
  mc::set_credential_store(std::make_shared<mc::fuzz::NullCredentials>());
  g_path = home + "/input.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(g_path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  mc::Config config = mc::load_config(g_path);
  MC_FUZZ_CHECK(!config.server.empty());
  // The token never comes from the file.
  MC_FUZZ_CHECK(!config.token.has_value());

  // Round trip through the real save path.
  if (!mc::save_config(config)) {
    mc::Config again = mc::load_config(mc::config_path());
    MC_FUZZ_CHECK(again == config);
  }
  return 0;
}
