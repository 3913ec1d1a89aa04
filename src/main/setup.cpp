/*
 * Holds the shell's handlers for start-up, the tray menu and window events. setup_app builds the
 * tray with a menu wired back to on_tray_menu_event, connects the Linux desktop and reports its
 * problems, then starts the relay and the stored-token watch on the app's executor with the shared
 * state. Closing the main window only hides it.
 */
#include <cstdio>

#include "commands/commands.hpp"
#include "main/app.hpp"
#include "platform/desktop.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "relay/supervisor.hpp"
#include "state/token_watch.hpp"

namespace mc::main {

Result<Done> setup_app(const std::shared_ptr<shell::App>& app) {
  shell::TrayDefinition tray;
  tray.items = {{"open", "Open Marrowick Connect"}, {"stop", "Stop Marrowick now"}, {"quit", "Quit"}};
  const auto& icon = app->context().default_window_icon;
  // Setup fails here, before any tray is made, when the context has no icon.
  if (!icon) return fail("the application context has no default window icon");
  tray.icon = *icon;
  tray.tooltip = "Marrowick Connect";
  // The callback holds only a weak reference, so it owns nothing of the app; a menu event after
  // the app is gone is ignored.
  std::weak_ptr<shell::App> weak = app;
  tray.on_menu_event = [weak](std::string_view id) {
    if (auto a = weak.lock()) on_tray_menu_event(a, id);
  };
  if (Result<Done> tray_made = app->create_tray(tray); !tray_made) return tray_made;

  platform::LinuxDesktop linux_desktop = platform::connect_linux_desktop();
  // The desktop is installed even when problems were found.
  platform::set_desktop(linux_desktop.desktop);
  // The program runs on without them, but the person running it learns why actions fail.
  for (const std::string& problem : linux_desktop.problems) std::fprintf(stderr, "desktop: %s\n", problem.c_str());
  if (!linux_desktop.problems.empty()) std::fflush(stderr);
  auto state = app->managed_state();
  // Needs the state registered by start_app's manage call; without it setup fails before the relay
  // starts.
  if (!state) return fail("no shared state is registered");
  relay::start_relay(app->executor(), *state, app);
  state::watch_stored_token(app->executor(), *state, app);  // a token that could not be read at start
  return done();
}

void open_main_window(const std::shared_ptr<shell::App>& app) {
  // Without a main window nothing happens; show and focus results are discarded.
  if (!app->has_window("main")) return;
  (void)app->show_window("main");
  (void)app->focus_window("main");
}

void on_tray_menu_event(const std::shared_ptr<shell::App>& app, std::string_view id) {
  if (id == "open") {
    open_main_window(app);
  } else if (id == "stop") {
    auto state = app->managed_state();
    if (!state) return;
    // Builds a command context as the invoke handler does; with no registered state the item does
    // nothing.
    commands::tray_stop_task(commands::CommandContext{app->executor(), app, *state});
  } else if (id == "quit") {
    app->exit(0);
  }
}

void handle_window_event(const std::shared_ptr<shell::App>& app, std::string_view label,
                         shell::WindowEvent& event) {
  if (event.kind() == shell::WindowEvent::Kind::CloseRequested && label == "main") {
    // Keeps the window so open_main_window can show it again; other windows close normally.
    event.prevent_close();
    (void)app->hide_window("main");
  }
}

}  // namespace mc::main
