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
  mc::store::set_credential_store(std::make_shared<mc::fuzz::NullCredentials>());
  g_path = home + "/input.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(g_path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  mc::store::Config config = mc::store::load_config(g_path);

  // Round trip through the real save path. The token goes to the credential store
  // (here one that keeps nothing), never into the file. Saves sync to disk, so only
  // contents that read as something other than the defaults take that path.
  mc::store::Config plain = mc::store::default_config();
  plain.token = config.token;
  if (!(config == plain) && mc::store::save_config(config)) {
    std::FILE* in = std::fopen(mc::store::config_path().c_str(), "rb");
    MC_FUZZ_CHECK(in != nullptr);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
    std::fclose(in);
    auto saved = mc::parse_strict(text);
    MC_FUZZ_CHECK(saved && saved->is_object());
    const mc::Json* token = mc::get_any(*saved, "token");
    MC_FUZZ_CHECK(token && token->is_null());

    mc::store::Config again = mc::store::load_config(mc::store::config_path());
    again.token = config.token;
    MC_FUZZ_CHECK(again == config);
  }
  return 0;
}
