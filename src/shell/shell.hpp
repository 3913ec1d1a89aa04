// The desktop web-view shell on GTK 3 and WebKitGTK: windows from the application
// context, the app origin, the page bridge with its permission check, events, the tray
// and notifications.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "manifest/app_context.hpp"
#include "state/state.hpp"

namespace mc::shell {

struct ShellCore;

// One event of one window, as the window-event handler sees it.
class WindowEvent {
 public:
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // For CloseRequested: keep the window open.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  bool prevented_ = false;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayDefinition {
  manifest::Image icon;
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  std::function<void(std::string_view id)> on_menu_event;  // called on the main thread
};

// The running application, as handed to the program. Every method may be called from
// any thread; calls that change windows are carried out on the main thread.
class App : public AppHandle, public std::enable_shared_from_this<App> {
 public:
  explicit App(ShellCore* core) : core_(core) {}

  Result<Done> emit(std::string_view event, const Json& payload) override;
  Result<Done> emit_to(std::string_view label, std::string_view event, const Json& payload);
  bool has_window(std::string_view label) override;
  Result<Done> show_window(std::string_view label) override;
  Result<Done> hide_window(std::string_view label) override;
  Result<Done> focus_window(std::string_view label) override;
  Result<Done> set_window_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  std::optional<MonitorInfo> primary_monitor() override;
  void notify(std::string_view title, std::string_view body) override;
  void exit(int status) override;

  // The SharedState registered with the builder (present after start-up).
  std::optional<state::SharedState> managed_state() const;
  // The asynchronous runtime the shell runs the program's tasks on.
  boost::asio::any_io_executor executor() const;
  const manifest::AppContext& context() const;

  // Builds the tray icon with its menu; main thread only (the setup step). Fails with
  // the reason when the icon or the menu cannot be made.
  Result<Done> create_tray(const TrayDefinition& definition);

 private:
  ShellCore* core_;
};

// The program's handler of every page call without the "plugin:" prefix: starts the
// command and returns true, or returns false (and calls neither function) when it does
// not know the name. resolve/reject may be called from any thread, exactly once. The
// arguments are handed over, not copied: they may hold a whole attachment.
using CommandHandler =
    std::function<bool(std::shared_ptr<App> app, std::string_view name, Json args,
                       std::function<void(Json)> resolve, std::function<void(std::string)> reject)>;
// The setup step: called once on the main thread after the windows exist. A failure
// stops the start-up.
using SetupHandler = std::function<Result<Done>(std::shared_ptr<App> app)>;
// Called on the main thread for every window event.
using WindowEventHandler =
    std::function<void(const std::shared_ptr<App>& app, std::string_view label, WindowEvent& event)>;
// Called on the main thread when a later start of the program has handed over to this
// copy (see Builder::single_instance).
using ActivateHandler = std::function<void(const std::shared_ptr<App>& app)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& manage(state::SharedState state);
  Builder& notifications();  // the desktop notification facility, default settings
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHandler handler);
  Builder& on_window_event(WindowEventHandler handler);

  // Makes this process the one copy of the application `id` for `scope` (the settings
  // it runs on) in the user's session, by a unique application id on the session bus.
  // When another process holds it, asks that one to activate and returns false: this
  // start should end. True when this process holds it, and when there is no session
  // bus to ask (every start then runs). Acts at once, so that a copy that hands over
  // reads nothing; the hold lasts until the process ends (one per process: a later call
  // returns true).
  bool single_instance(std::string_view id, std::string_view scope);
  Builder& on_activate(ActivateHandler handler);

  // Runs the application on this (the main) thread. Returns the exit status asked for
  // through App::exit (or 0 when the last window is gone); fails when the shell cannot
  // be started, a window cannot be created or the setup step fails.
  Result<int> run(manifest::AppContext context);

 private:
  struct Registrations;
  std::unique_ptr<Registrations> regs_;
};

}  // namespace mc::shell
