// Key names, chords and element references as the service writes them.
#include <algorithm>
#include <string>
#include <string_view>

#include "a11y/a11y.hpp"
#include "actions/input.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mc::fuzz::bytes(data, size);

  (void)mc::actions::parse_key(text);

  const auto parts = mc::actions::split_chord(text);
  MC_FUZZ_CHECK(parts.size() == static_cast<std::size_t>(std::count(text.begin(), text.end(), '+')) + 1);
  std::vector<std::string> names;
  for (const auto& part : parts) {
    MC_FUZZ_CHECK(part.find('+') == std::string::npos);
    names.push_back(part);
  }
  (void)mc::actions::parse_keys(names);

  const std::string_view stripped = mc::a11y::strip_ref_prefix(text);
  MC_FUZZ_CHECK(stripped.size() <= text.size());
  MC_FUZZ_CHECK(text.substr(text.size() - stripped.size()) == stripped);
  auto ref = mc::a11y::parse_ref(text);
  if (ref.ok()) {
    // A reference that parses names a decimal number after its prefix.
    MC_FUZZ_CHECK(!stripped.empty());
  }
  return 0;
}
