// Without a display server or an accessibility bus the Linux desktop still comes up:
// it names what is missing, and the actions answer with their failure texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "a11y/a11y.hpp"
#include "actions/actions.hpp"
#include "support/results.hpp"
#include "core/json.hpp"
#include "platform/desktop.hpp"
#include "platform/linux/linux_desktop.hpp"

namespace {

TEST(UnavailableDesktopTest, ActionsReportFailuresInsteadOfCrashing) {
  // Nothing to connect to: no display, no session bus, no accessibility bus.
  setenv("DISPLAY", ":9999", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("AT_SPI_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", "/nonexistent-mc-test", 1);

  mc::platform::LinuxDesktop connected = mc::platform::connect_linux_desktop();
  auto desktop = connected.desktop;
  ASSERT_TRUE(desktop);
  std::string problems;
  for (const std::string& line : connected.problems) problems += line + "\n";
  EXPECT_NE(problems.find("display: cannot open display :9999\n"), std::string::npos) << problems;
  EXPECT_NE(problems.find("accessibility: "), std::string::npos) << problems;
  mc::platform::set_desktop(desktop);

  mc::Session drive;
  drive.mode = "drive";
  auto run = [&](const mc::Json& a) { return mc::actions::run_action(a, drive, mc::Switches{}); };

  struct Case {
    mc::Json action;
    std::string error;
  } cases[] = {
      // The display list cannot be read: the backend's code goes into the text.
      {{{"type", "screenshot"}}, "CGGetActiveDisplayList failed: 1000"},
      // Driving actions stop at the trust check.
      {{{"type", "click"}, {"target", {{"point", {1, 1}}}}}, mc::a11y::AX_PERMISSION_TEXT},
      {{{"type", "read"}}, mc::a11y::AX_PERMISSION_TEXT},
  };
  for (const Case& c : cases) {
    auto r = run(c.action);
    EXPECT_FALSE(r.ok()) << c.action.dump();
    EXPECT_EQ(mc::test::failure_text(r), c.error) << c.action.dump();
  }
  auto windows = run({{"type", "windows"}});
  EXPECT_TRUE(windows.ok());
  EXPECT_EQ(windows.value(), mc::Json::array());
  auto snap = run({{"type", "snapshot"}});
  EXPECT_EQ(mc::test::failure_text(snap), "CGGetActiveDisplayList failed: 1000");
  mc::platform::set_desktop(nullptr);
}

}  // namespace
