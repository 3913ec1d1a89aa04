// A fake desktop installed for the length of one test (the screen, a11y and actions tests).
#pragma once

#include <gtest/gtest.h>

#include "a11y/a11y.hpp"
#include "platform/desktop.hpp"
#include "platform/fake/fake_desktop.hpp"

namespace mc::testing {

namespace fake = platform::fake;
using platform::Rect;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = fake::FakeDesktop::create();
    d->displays.push_back(fake::FakeDisplay{.id = 1, .bounds = {0, 0, 1440, 900}, .pixel_width = 1440, .main = true});
    install();
    a11y::replace_elements({});
  }
  void TearDown() override {
    platform::set_desktop(nullptr);
    a11y::replace_elements({});
  }
  void install() { platform::set_desktop(d->desktop()); }

  // The main display with `scale` pixels per point.
  void scale(double s) {
    d->displays[0].pixel_width = static_cast<std::uint64_t>(d->displays[0].bounds.width * s);
  }

  std::shared_ptr<fake::FakeDesktop> d;
};

}  // namespace mc::testing
