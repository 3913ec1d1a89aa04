/*
 * Implements the helpers the command tests share. SettingsFolder points XDG_CONFIG_HOME and HOME
 * at a fresh temporary folder and restores both in its destructor. CommandFixture sends each
 * command through route_command and turns the resolve or reject callback into a CallResult through
 * a promise; inner and edit reach the shared state on the runtime, under its lock, through run_on.
 * RelayLink and WakeProbe need a live fixture or runtime first. FakeService talks to a python
 * child one JSON line at a time over its input and output, and TestCa runs the openssl tool in its
 * own temporary folder.
 */
#include "fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "store/config.hpp"
#include "support/async.hpp"

namespace mc::test {

namespace fs = std::filesystem;

// Three outcomes print differently, so a failed expectation shows whether the call timed out,
// resolved or rejected.
std::ostream& operator<<(std::ostream& os, const CallResult& r) {
  if (!r.settled) return os << "<no answer>";
  if (r.resolved) return os << "resolved " << r.value.dump();
  return os << "rejected \"" << r.error << "\"";
}

namespace {

// Returns nullopt for an unset variable, so an unset variable and an empty one stay distinct when
// put_env restores it.
std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// An unset original is restored with unsetenv rather than set to an empty string.
void put_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the buffer from data()
// must be writable and end in exactly those six characters; failure throws.
std::string make_temp_dir(const char* stem) {
  std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

// ---- SettingsFolder ----

SettingsFolder::SettingsFolder(Tokens tokens)
    : root_(make_temp_dir("mc-settings")),
      old_xdg_(get_env("XDG_CONFIG_HOME")),
      old_home_(get_env("HOME")) {
  // Both variables point inside root_, so paths built from either one fall in the folder the
  // destructor removes.
  setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  setenv("HOME", root_.c_str(), 1);
  // Only InMemory installs a process-wide store. With SecretService, credentials stays null, and
  // the destructor uses that null to know it has nothing to clear.
  if (tokens == Tokens::InMemory) {
    credentials = std::make_shared<MemoryCredentials>();
    store::set_credential_store(credentials);
  }
}

// The store is cleared before the environment is restored, and the error_code overload keeps a
// failed removal from throwing out of the destructor.
SettingsFolder::~SettingsFolder() {
  if (credentials) store::set_credential_store(nullptr);
  put_env("XDG_CONFIG_HOME", old_xdg_);
  put_env("HOME", old_home_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Asked of the store on every call, so the path follows the environment as it is now.
std::string SettingsFolder::file() const { return store::config_path(); }

// A file that cannot be opened reads as nullopt, which the tests take to mean nothing was saved;
// binary mode keeps comparisons byte for byte.
std::optional<std::string> SettingsFolder::read() const {
  std::ifstream in(file(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void SettingsFolder::block() {
  fs::path folder = fs::path(file()).parent_path();
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder.parent_path());
  std::ofstream(folder) << "not a folder";
}

// ---- CommandFixture ----

CommandFixture::CommandFixture(state::Inner inner) : state(std::move(inner)) {}

// The body runs before any member is destroyed, so the runtime stops while state and app, declared
// after rt and destroyed before it, still exist.
CommandFixture::~CommandFixture() { rt.stop(); }

commands::CommandContext CommandFixture::context() {
  return commands::CommandContext{rt.executor(), app, state};
}

// The promise, the counter and the reply are shared_ptrs because the callbacks may fire after a
// timed-out call has returned. Only the first answer sets the promise, since a second set_value
// would throw; later answers only raise the counter.
CallResult CommandFixture::call(std::string_view name, const Json& args,
                                std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<CallResult>>();
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto reply = std::make_shared<commands::CommandReply>();
  reply->resolve = [done, answered](Json v) {
    if (answered->fetch_add(1) == 0) done->set_value(CallResult{true, true, std::move(v), {}});
  };
  reply->reject = [done, answered](std::string e) {
    if (answered->fetch_add(1) == 0) done->set_value(CallResult{true, false, {}, std::move(e)});
  };
  auto future = done->get_future();
  // A refused name records a failure but the call goes on, and then ends as a timeout.
  EXPECT_TRUE(commands::route_command(context(), name, args, reply)) << name;
  // On timeout the result has settled false; the callbacks still own the promise, so a late answer
  // stays harmless.
  if (future.wait_for(limit) != std::future_status::ready) return CallResult{};
  CallResult result = future.get();
  // Exactly one answer: give a second one the chance to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(answered->load(), 1) << name << " answered more than once";
  return result;
}

state::Inner CommandFixture::inner() {
  // State is passed as a coroutine parameter rather than captured: the lambda object is a
  // temporary, and captures would dangle once the coroutine suspends. run_on blocks until the copy
  // of *guard is made.
  return run_on(rt, [](state::SharedState st) -> boost::asio::awaitable<state::Inner> {
    auto guard = co_await st.lock();
    co_return *guard;
  }(state));
}

void CommandFixture::edit(const std::function<void(state::Inner&)>& change) {
  // The change is copied into the coroutine's own parameter for the same reason, so it outlives
  // the temporary lambda while the coroutine waits for the lock.
  run_on(rt, [](state::SharedState st, std::function<void(state::Inner&)> f) -> boost::asio::awaitable<int> {
    auto guard = co_await st.lock();
    f(*guard);
    co_return 0;
  }(state, change));
}

std::vector<Json> CommandFixture::published() const {
  std::vector<Json> out;
  // Payloads come back in the order the app recorded them, as a fresh copy on each call.
  for (const auto& e : app->events_named("state")) out.push_back(e.payload);
  return out;
}

// ---- RelayLink ----

RelayLink::RelayLink(CommandFixture& f) {
  // The sender is copied into the state under the lock, so commands that read relay_tx feed this
  // link's receiver.
  auto pair = RelayQueuePair::create();
  receiver.emplace(std::move(pair.receiver));
  RelaySender sender = pair.sender;
  f.edit([sender](state::Inner& in) { in.relay_tx = sender; });
}

std::vector<Json> RelayLink::drain() {
  std::vector<Json> out;
  if (!receiver) return out;
  while (auto text = receiver->try_receive()) out.push_back(Json::parse(*text));
  return out;
}

void RelayLink::close() { receiver.reset(); }

// ---- WakeProbe ----

WakeProbe::WakeProbe(Runtime& rt) {
  // The count is taken before the spawn, so the loop waits for this probe's own waiter to join,
  // for at most 5 s.
  const std::size_t before = detail::relay_wake_waiter_count();
  boost::asio::co_spawn(
      rt.executor(),
      [](std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<void> {
        co_await wait_relay_wake();
        flag->store(true);
      }(woken_),
      boost::asio::detached);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (detail::relay_wake_waiter_count() <= before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(detail::relay_wake_waiter_count(), before) << "the wake probe did not join";
}

bool WakeProbe::woken(std::chrono::milliseconds within) const {
  auto deadline = std::chrono::steady_clock::now() + within;
  // Polls every 2 ms; the final load counts a wake that lands right at the deadline.
  while (!woken_->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return woken_->load();
}

bool WakeProbe::still_waiting(std::chrono::milliseconds window) const {
  // Sleeps the whole window, then checks once.
  std::this_thread::sleep_for(window);
  return !woken_->load();
}

// ---- FakeService ----

FakeService::FakeService(const std::string& cert, const std::string& key) : tls_(!cert.empty()) {
  std::vector<std::string> args = {"/usr/bin/python3", MC_FAKE_HTTP};
  if (tls_) {
    args.insert(args.end(), {"--cert", cert, "--key", key});
  }
  ChildOptions options;
  options.piped_input = true;  // the fake stops when its input ends
  options.grace = std::chrono::seconds(5);
  child_ = std::make_unique<ChildProcess>(std::move(args), std::move(options));
  // A pid of zero or less means the child never started.
  if (child_->pid() <= 0) throw std::runtime_error("could not start the fake service");
  // The child's first output line is a JSON greeting that carries its port; read_line throws if it
  // does not come within 15 s.
  Json hello = Json::parse(read_line());
  port_ = hello.at("port").get<int>();
}

FakeService::~FakeService() = default;

std::string FakeService::url(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::string FakeService::read_line() {
  // The predicate takes any line, and next_line_ marks where reading starts, so each output line
  // is returned exactly once in order.
  auto line = child_->wait_line([](const std::string&) { return true; }, std::chrono::seconds(15), next_line_);
  if (!line) throw std::runtime_error(child_->ended() ? "the fake service ended" : "the fake service did not answer");
  ++next_line_;
  return *line;
}

Json FakeService::command(const Json& cmd) {
  // Each command goes out as one JSON line and gets one answer line back. An answer without a true
  // "ok" throws, and a missing "ok" counts as false.
  if (!child_->write_input(cmd.dump() + "\n")) throw std::runtime_error("could not write to the fake service");
  Json answer = Json::parse(read_line());
  if (!answer.value("ok", false)) throw std::runtime_error("fake service: " + answer.dump());
  return answer;
}

void FakeService::respond(const std::string& path, int status, const std::string& body,
                          const Json& extra) {
  // extra is copied first, so op, path, status and body overwrite any keys of the same name in it.
  Json cmd = extra;
  cmd["op"] = "respond";
  cmd["path"] = path;
  cmd["status"] = status;
  cmd["body"] = body;
  command(cmd);
}

std::vector<Json> FakeService::requests() {
  return command(Json{{"op", "requests"}}).at("requests").get<std::vector<Json>>();
}

void FakeService::clear() { command(Json{{"op", "clear"}}); }

std::optional<std::string> header(const Json& request, const std::string& name) {
  auto lower = [](std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Each header is a [name, value] pair and the first match wins; a request without "headers"
  // makes at throw.
  for (const auto& h : request.at("headers")) {
    if (lower(h.at(0).get<std::string>()) == lower(name)) return h.at(1).get<std::string>();
  }
  return std::nullopt;
}

// ---- TestCa ----

namespace {

void run_tool(const std::string& cmd) {
  // Output is discarded, and any nonzero status throws with the command text.
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

}  // namespace

TestCa::TestCa() : dir_(make_temp_dir("mc-test-ca")) {
  // A self-signed P-256 CA with an unencrypted key (-nodes), valid for two days, whose critical
  // extensions allow certificate signing.
  run_tool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
           " -subj '/CN=Marrowick Test CA' -keyout " + dir_ + "/ca.key -out " + dir_ + "/ca.pem" +
           " -addext basicConstraints=critical,CA:TRUE"
           " -addext keyUsage=critical,keyCertSign,cRLSign");
}

TestCa::~TestCa() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string TestCa::ca_pem() const {
  // There is no open check here: a missing file gives an empty string.
  std::ifstream in(dir_ + "/ca.pem");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::pair<std::string, std::string> TestCa::issue(const std::string& name,
                                                  const std::string& sans, int days) {
  const std::string base = dir_ + "/" + name;
  {
    std::ofstream ext(base + ".ext");
    ext << "subjectAltName=" << sans << "\n"
        << "basicConstraints=CA:FALSE\n"
        << "keyUsage=digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  // First a new key and signing request, then the CA signs it with the extensions; -CAcreateserial
  // makes the serial file on first use. issue("srv", "DNS:localhost") returns {<dir>/srv.pem,
  // <dir>/srv.key}.
  run_tool("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" +
           name + "' -keyout " + base + ".key -out " + base + ".csr");
  run_tool("openssl x509 -req -days " + std::to_string(days) + " -in " + base + ".csr -CA " + dir_ + "/ca.pem -CAkey " +
           dir_ + "/ca.key -CAcreateserial -out " + base + ".pem -extfile " + base + ".ext");
  return {base + ".pem", base + ".key"};
}

}  // namespace mc::test
