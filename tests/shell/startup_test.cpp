// Start-up's failure path when the application context cannot be built.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "main/app.hpp"

namespace mc::main {
namespace {

TEST(StartUp, UnbuildableContextEnds101WithoutAWindow) {
  // HOME and XDG_CONFIG_HOME point at a folder named by the process id, so the check that nothing
  // was written looks at a folder no other run shares.
  auto home = std::filesystem::temp_directory_path() / ("mc-startup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);

  std::size_t stack = 0;
  bool ran = false;
  // The builder records that it ran and the stack size of the thread running it, then throws;
  // start_app must turn the throw into exit status 101 and the two lines checked on standard
  // error.
  ContextBuilder failing = [&](manifest::AssetTable) -> manifest::AppContext {
    ran = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    throw std::runtime_error("invalid version text: x");
  };
  testing::internal::CaptureStderr();
  int status = start_app(failing, [] { return manifest::AssetTable{}; });
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(ran);
  EXPECT_EQ(status, 101);
  // The builder's thread must have at least CONTEXT_THREAD_STACK of stack; if pthread_getattr_np
  // fails, stack stays 0 and this check fails.
  EXPECT_GE(stack, CONTEXT_THREAD_STACK);
  EXPECT_NE(err.find("context thread: invalid version text: x\n"), std::string::npos) << err;
  EXPECT_NE(err.find("failed to create the application context\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("error while running"), std::string::npos) << err;
  // The shell never ran: no display was opened, so no window can exist.
  EXPECT_EQ(gdk_display_get_default(), nullptr);
  // Nothing is written at start.
  EXPECT_FALSE(std::filesystem::exists(home / ".config" / "marrowick-connect" / "config.json"));
  // Every check above is non-fatal, so this removal always runs.
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace mc::main
