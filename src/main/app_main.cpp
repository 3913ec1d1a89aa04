/*
 * Runs the program's start-up in order: a single-instance check on the settings file, settings
 * with an optional server override from the environment, the shared state, the shell's handler
 * registrations, then the application context built on its own large-stack thread, and finally the
 * shell's run loop on the main thread. Failures after the instance check go to standard error with
 * status 101. app_main then leaves the desktop, flushes output and ends the process without
 * running static destructors.
 */
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "commands/commands.hpp"
#include "core/text.hpp"
#include "main/app.hpp"
#include "platform/desktop.hpp"
#include "state/state.hpp"
#include "store/config.hpp"

namespace mc::main {

namespace {

// Passed by pointer to the context thread: the builder and assets go in, and result stays empty
// when the builder threw.
struct ContextJob {
  const ContextBuilder* build;
  manifest::AssetTable assets;
  std::optional<manifest::AppContext> result;
};

// Catches everything so no exception leaves the thread; start_app reads an empty result as
// failure.
void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = (*job->build)(std::move(job->assets));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "context thread: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "context thread: unknown failure\n");
  }
  return nullptr;
}

}  // namespace

int start_app(const ContextBuilder& build, const AssetSource& assets, const AnswerObserver& observe) {
  // 1-3: settings, with the server override of the environment.
  std::string path = store::config_path();
  // One copy per settings file: a later start shows the running copy's window and
  // ends before it reads the stored token or connects.
  shell::Builder builder;
  if (!builder.single_instance(manifest::APP_IDENTIFIER, path)) {
    std::fprintf(stderr, "Marrowick Connect is already running: showing its window\n");
    // A second copy ends with status 0, not as a failure.
    return 0;
  }
  store::Config config = store::load_config(path);
  // The variable is used only when it is valid UTF-8; otherwise the stored server stays.
  if (const char* server = std::getenv("MARROWICK_SERVER"); server && is_valid_utf8(server))
    config.server = server;

  // 4: the shared state.
  state::Inner inner;
  inner.config = std::move(config);
  state::SharedState state(std::move(inner));

  // 5-6: the shell's registrations.
  builder.manage(state);
  builder.notifications();
  builder.invoke_handler([state, observe](std::shared_ptr<shell::App> app, std::string_view name,
                                          Json args, std::function<void(Json)> resolve,
                                          std::function<void(std::string)> reject) {
    if (observe) {
      std::string n(name);
      // Wraps resolve and reject so the observer hears the command name only after the answer has
      // been delivered.
      resolve = [observe, n, inner = std::move(resolve)](Json v) {
        inner(std::move(v));
        observe(n);
      };
      reject = [observe, n, inner = std::move(reject)](std::string e) {
        inner(std::move(e));
        observe(n);
      };
    }
    commands::CommandContext ctx{app->executor(), app, state};
    // Each call gets a context with the app's executor and the shared state, and its reply pair is
    // held by shared pointer for route_command to answer through.
    auto reply = std::make_shared<commands::CommandReply>(commands::CommandReply{std::move(resolve), std::move(reject)});
    return commands::route_command(ctx, name, std::move(args), std::move(reply));
  });
  builder.setup([](std::shared_ptr<shell::App> app) { return setup_app(app); });
  builder.on_window_event(handle_window_event);
  builder.on_activate(open_main_window);

  // 7: the application context, built on CONTEXT_THREAD.
  ContextJob job{&build, assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  // job lives on this stack; the join below keeps it alive for the thread's whole run.
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "failed to spawn the context thread with an 8 MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_setname_np(thread, "app-context");
  // Join before reading job.result: the thread writes it, and join orders that write before the
  // read.
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "failed to create the application context\n");
    return 101;
  }

  // 8: the shell's run keeps the main thread until the program ends.
  auto outcome = builder.run(std::move(*job.result));
  if (!outcome) {
    std::fprintf(stderr, "error while running Marrowick Connect: %s\n", outcome.error().message.c_str());
    return 101;
  }
  return outcome.value();
}

void app_main() {
  int status = start_app(manifest::build_app_context, manifest::embedded_assets);
  // Done before _Exit, which skips destructors and atexit handlers and need not flush stdio
  // buffers.
  platform::leave_desktop();
  std::fflush(stdout);
  std::fflush(stderr);
  // The runtime's tasks and WebKit's helpers end with the process.
  std::_Exit(status);
}

}  // namespace mc::main
