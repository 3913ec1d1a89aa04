// What the command tests share: a runtime with the shared state and a headless app,
// a private settings folder, the fake service process, a test CA and a probe of the
// relay's wake signal.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "core/runtime.hpp"
#include "state/state.hpp"
#include "store/credentials.hpp"
#include "support/child_process.hpp"
#include "support/headless_app.hpp"
#include "support/memory_credentials.hpp"

namespace mc::detail {
std::size_t relay_wake_waiter_count();  // core's own count, for tests
}

namespace mc::test {

// The settled answer of one page call.
struct CallResult {
  bool settled = false;   // false: no answer within the time limit
  bool resolved = false;  // true: resolve, false: reject
  Json value;             // the result when resolved
  std::string error;      // the text when rejected
};

std::ostream& operator<<(std::ostream& os, const CallResult& r);

// Points XDG_CONFIG_HOME (and HOME) at a fresh folder for the test's life, with the
// token kept in `credentials` unless the desktop's Secret Service is asked for.
class SettingsFolder {
 public:
  enum class Tokens { InMemory, SecretService };
  explicit SettingsFolder(Tokens tokens = Tokens::InMemory);
  ~SettingsFolder();
  std::shared_ptr<MemoryCredentials> credentials;  // null with the Secret Service
  const std::string& root() const { return root_; }
  std::string file() const;                  // the settings file
  std::optional<std::string> read() const;   // its content, when it exists
  // Makes the settings folder impossible to create (a file stands in its place).
  void block();

 private:
  std::string root_;
  std::optional<std::string> old_xdg_, old_home_;
};

// A runtime, the shared state and a headless app, plus one call helper.
class CommandFixture {
 public:
  explicit CommandFixture(state::Inner inner = state::Inner{});
  ~CommandFixture();

  commands::CommandContext context();
  // Routes the call and waits for its answer. The router must accept the name.
  CallResult call(std::string_view name, const Json& args = Json::object(),
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
  // A copy of the Inner, taken under the lock.
  state::Inner inner();
  // Changes the Inner under the lock.
  void edit(const std::function<void(state::Inner&)>& change);
  // The payloads of every "state" event so far.
  std::vector<Json> published() const;

  Runtime rt{2};
  std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
  state::SharedState state;
};

// A relay connection as the commands see it: the fixture's relay_tx feeds `receiver`.
struct RelayLink {
  explicit RelayLink(CommandFixture& f);
  std::vector<Json> drain();  // every queued message, parsed, in order
  void close();               // the session loop has ended: sends fail from now on
  std::optional<RelayReceiver> receiver;
};

// One waiter on the relay's wake signal, joined when the constructor returns.
class WakeProbe {
 public:
  explicit WakeProbe(Runtime& rt);
  bool woken(std::chrono::milliseconds within = std::chrono::seconds(5)) const;
  // True when nothing woke it during `window` (the wake, when there is one, has
  // already been fired by the time a command answers).
  bool still_waiting(std::chrono::milliseconds window = std::chrono::milliseconds(200)) const;

 private:
  std::shared_ptr<std::atomic<bool>> woken_ = std::make_shared<std::atomic<bool>>(false);
};

// The fake service (tests/support/fake_http.py), over plain HTTP or TLS.
class FakeService {
 public:
  // With `cert` and `key`, speaks TLS with that certificate.
  explicit FakeService(const std::string& cert = "", const std::string& key = "");
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://<host>:<port>".
  std::string url(const std::string& host = "127.0.0.1") const;

  // Scripts the answer for `path` (query ignored, any method).
  void respond(const std::string& path, int status, const std::string& body,
               const Json& extra = Json::object());
  // Every request so far: {"method","path","headers":[[name,value],…],"body"}.
  std::vector<Json> requests();
  void clear();

 private:
  Json command(const Json& cmd);
  std::string read_line();

  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  std::size_t next_line_ = 0;  // the first line of its output not read yet
};

// The value of header `name` (case-insensitive) in a recorded request.
std::optional<std::string> header(const Json& request, const std::string& name);

// A CA and server certificates made with the openssl tool in a private folder.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  std::string ca_pem() const;  // the CA certificate's text
  // A key and certificate signed by the CA for the given subjectAltName list
  // (e.g. "DNS:localhost,IP:127.0.0.1"), valid for `days` from now (a negative count
  // gives one that has expired); returns {cert path, key path}.
  std::pair<std::string, std::string> issue(const std::string& name, const std::string& sans,
                                            int days = 2);

 private:
  std::string dir_;
};

}  // namespace mc::test
