// The action dispatcher on the in-memory desktop with any `action` object the
// service may send. The first byte picks the session and the switches (mostly a
// driving session with every switch on); the rest is the action's JSON.
#include <memory>
#include <optional>

#include "a11y/a11y.hpp"
#include "actions/actions.hpp"
#include "core/json.hpp"
#include "fuzz_common.hpp"
#include "platform/desktop.hpp"
#include "platform/fake/fake_desktop.hpp"

namespace fake = mc::platform::fake;

namespace {

std::shared_ptr<fake::FakeDesktop> make_desktop() {
  auto d = fake::FakeDesktop::create();
  fake::FakeDisplay display{.id = 1, .bounds = {0, 0, 64, 40}, .pixel_width = 128, .main = true};
  mc::platform::RawImage image{.width = 128, .height = 80, .stride = 128 * 4};
  image.data.assign(image.stride * image.height, 0x5a);
  display.image = std::move(image);
  d->displays.push_back(std::move(display));
  d->windows = std::vector<mc::platform::WindowInfo>{
      fake::FakeDesktop::window(7, "Notes", "Editor", {2, 2, 40, 30}, 100)};
  d->frontmost_pid = 100;
  auto window = fake::make_element("AXWindow", "Notes", "", "", {2, 2, 40, 30});
  window->add(fake::make_element("AXButton", "Save", "", "", {4, 4, 10, 6}));
  window->add(fake::make_element("AXTextField", "", "Title", "draft", {4, 12, 30, 6}));
  d->focus_window(window);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  mc::Json action = mc::Json::parse(mc::fuzz::bytes(data + 1, size - 1), nullptr, false);
  if (action.is_discarded()) return 0;

  auto desktop = make_desktop();
  mc::platform::set_desktop(desktop->desktop());
  mc::a11y::replace_elements({{8, 8, 20, 12}, {8, 24, 60, 12}});

  std::optional<mc::Session> session;
  if ((mode & 0x3) != 0x3) session = mc::Session{.id = "s1", .mode = (mode & 0x1) ? "observe" : "drive"};
  mc::Switches switches;
  if (mode & 0x80) switches = mc::Switches{(mode & 0x10) != 0, (mode & 0x20) != 0, (mode & 0x40) != 0};

  mc::Result<mc::Json> result = mc::actions::run_action(action, session, switches);
  MC_FUZZ_CHECK(result.ok() || !result.error().message.empty());
  // Every key an action pressed is up again when it returns.
  MC_FUZZ_CHECK(desktop->keys_held().empty());
  MC_FUZZ_CHECK(desktop->devices_alive() == 0);

  mc::platform::set_desktop(nullptr);
  return 0;
}
