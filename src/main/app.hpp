// Start-up and the program's handlers of the shell: the setup step, the tray menu and
// the window events.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "manifest/app_context.hpp"
#include "shell/shell.hpp"

namespace mc::main {

// 8 MiB: the stack of the thread that builds the application context.
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

using ContextBuilder = std::function<manifest::AppContext(manifest::AssetTable)>;
using AssetSource = std::function<manifest::AssetTable()>;
// Told of every answer of a program command (its name), from any thread. Benchmarks
// use it; the program passes none.
using AnswerObserver = std::function<void(std::string_view name)>;

// The program's start-up with its context builder and asset table: settings, server
// override, shared state, registrations, the context on CONTEXT_THREAD, then the shell's
// run. Returns the exit status: the one "quit" asks for, or 101 after a fatal failure
// (its message already on standard error).
int start_app(const ContextBuilder& build, const AssetSource& assets,
              const AnswerObserver& observe = {});

// The program itself: start_app with build_app_context and the embedded assets; ends
// the process with its exit status.
[[noreturn]] void app_main();

// The setup step: the tray icon with its menu, then the desktop and the relay.
Result<Done> setup_app(const std::shared_ptr<shell::App>& app);
// Shows the main window and gives it the keyboard focus (main thread): the tray's
// "open", and a later start of the program.
void open_main_window(const std::shared_ptr<shell::App>& app);
// The tray menu's handler (main thread).
void on_tray_menu_event(const std::shared_ptr<shell::App>& app, std::string_view id);
// Every window event (main thread): closing "main" hides it.
void handle_window_event(const std::shared_ptr<shell::App>& app, std::string_view label,
                         shell::WindowEvent& event);

}  // namespace mc::main
