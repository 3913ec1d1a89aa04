// Drives tests/support/fake_relay.py from a test: starts it, sends it commands and
// collects what it reports (connections, requests, every frame it received).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/child_process.hpp"

namespace mc::test {

// Each line the child prints is parsed as one JSON event and appended to events_ under m_, and
// every waiter sleeps on cv_ until a new event or the child's end wakes it. The constructor
// returns only once the child has reported its listening port, and throws otherwise.
class FakeRelay {
 public:
  struct Tls {
    std::string cert;  // PEM chain of the server
    std::string key;
  };

  explicit FakeRelay(std::optional<Tls> tls = std::nullopt) {
    std::vector<std::string> args = {"/usr/bin/python3", MC_FAKE_RELAY_SCRIPT};
    if (tls) {
      // The two TLS strings are passed to the child unchanged, as the values of --cert and --key.
      args.insert(args.end(), {"--cert", tls->cert, "--key", tls->key});
    }
    ChildOptions options;
    // Piped input lets command() write to the child's standard input, one JSON object per line.
    options.piped_input = true;
    options.grace = std::chrono::seconds(2);
    // These callbacks must run while the constructor is blocked in wait_for below, so they touch
    // only the state guarded by m_.
    options.on_line = [this](std::string line) {
      // Parsing is told not to throw, so a malformed line is still recorded rather than raising
      // inside the callback.
      Json e = Json::parse(line, nullptr, false);
      std::lock_guard lock(m_);
      events_.push_back(std::move(e));
      // notify_all rather than notify_one, because more than one waiter may be sleeping on cv_ at
      // once.
      cv_.notify_all();
    };
    options.on_end = [this] {
      std::lock_guard lock(m_);
      // ended_ lets wait_for give up as soon as the child is gone, instead of sleeping out its
      // whole timeout.
      ended_ = true;
      cv_.notify_all();
    };
    child_ = std::make_unique<ChildProcess>(std::move(args), std::move(options));
    // A non-positive pid means the child could not be started.
    if (child_->pid() <= 0) throw std::runtime_error("cannot start the fake relay");
    // The child gets ten seconds to announce itself. A timeout and an early exit both yield no
    // event, and both end in the throw below.
    auto listening = wait_for([](const Json& e) { return e.value("ev", "") == "listening"; },
                              std::chrono::seconds(10));
    if (!listening) throw std::runtime_error("the fake relay did not start");
    // The listening event must carry an integer port, because every address the tests use is built
    // from it.
    port_ = (*listening)["port"].get<int>();
  }

  ~FakeRelay() {
    // quit goes through command(), which waits for no acknowledgement, so the destructor cannot
    // block on a child that no longer answers.
    command({{"cmd", "quit"}});
    child_.reset();  // its input ends; it has two seconds to go
  }

  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int port() const { return port_; }
  // A server address whose relay address reaches this fake ("http" becomes "ws").
  std::string server(const std::string& host = "127.0.0.1", bool tls = false) const {
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }

  // The write's result is discarded and nothing waits for the fake to act; the methods below that
  // need the effect to have happened go through command_done.
  void command(const Json& cmd) { (void)child_->write_input(cmd.dump() + "\n"); }
  void mode(const std::string& m) { command_done({{"cmd", "mode"}, {"mode", m}}); }
  void on_open(const std::vector<std::string>& texts) { command_done({{"cmd", "on_open"}, {"texts", texts}}); }
  void send(const std::string& text) { command_done({{"cmd", "send"}, {"text", text}}); }
  void send_many(const std::vector<std::string>& texts) { command_done({{"cmd", "send_many"}, {"texts", texts}}); }
  void send_binary(const std::string& hex) { command_done({{"cmd", "send_binary"}, {"hex", hex}}); }
  void close(std::optional<int> code) {
    Json c = {{"cmd", "close"}};
    // Without a code, the command carries no code field at all and the close code is left to the
    // fake.
    if (code) c["code"] = *code;
    command_done(c);
  }
  // drop is sent without waiting for an acknowledgement, like quit.
  void drop() { command({{"cmd", "drop"}}); }
  // Stops or resumes reading what the client sends on the last connection.
  void reading(bool on) { command_done({{"cmd", "reading"}, {"on", on}}); }

  // Returns a copy so that callers can walk the events without holding m_.
  std::vector<Json> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<Json> events(const std::string& ev) const {
    std::vector<Json> out;
    for (const Json& e : events()) if (e.value("ev", "") == ev) out.push_back(e);
    return out;
  }
  // Texts of the text frames received on connection `n` (every connection when 0).
  std::vector<std::string> texts(int n = 0) const {
    std::vector<std::string> out;
    for (const Json& e : events("frame")) {
      // A frame with no "n" field reads as 0, so it is listed only when every connection is asked
      // for.
      if (e.value("opcode", "") == "text" && (n == 0 || e.value("n", 0) == n))
        out.push_back(e.value("text", ""));
    }
    return out;
  }
  // Received texts of connection `n` parsed, with `t` equal to `type` (any when empty).
  std::vector<Json> messages(const std::string& type = "", int n = 0) const {
    std::vector<Json> out;
    for (const std::string& t : texts(n)) {
      Json j = Json::parse(t, nullptr, false);
      // Texts that are not JSON objects are kept only when no type is asked for.
      if (type.empty() || (j.is_object() && j.value("t", "") == type)) out.push_back(j);
    }
    return out;
  }
  int count(const std::string& ev) const { return static_cast<int>(events(ev).size()); }

  // match runs with m_ held, so it must not call events() or anything else that locks m_. Only
  // events from index `from` on are checked, and the first match is returned. The result is empty
  // on timeout, or when the child ended without a match.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10),
                               std::size_t from = 0) const {
    std::unique_lock lock(m_);
    std::optional<Json> found;
    // The predicate is evaluated before the first sleep, so an event that is already recorded is
    // found without waiting.
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i])) {
          found = events_[i];
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  // done is called without m_ held, because it normally calls the accessors that lock it. The cv_
  // wait only cuts the 20 ms poll short when an event arrives, and one last check after the
  // deadline decides the result.
  bool wait_until(const std::function<bool(const FakeRelay&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(*this)) return true;
      std::unique_lock lock(m_);
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return done(*this);
  }
  bool wait_count(const std::string& ev, int n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_until([&](const FakeRelay& f) { return f.count(ev) >= n; }, timeout);
  }
  bool wait_messages(const std::string& type, std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_until([&](const FakeRelay& f) { return f.messages(type).size() >= n; }, timeout);
  }

 private:
  // Sends a command and waits until the fake has carried it out.
  void command_done(const Json& cmd) {
    // The event count is taken before the command goes out, so an acknowledgement left by an
    // earlier command of the same kind cannot end this wait.
    std::size_t from;
    {
      std::lock_guard lock(m_);
      from = events_.size();
    }
    command(cmd);
    const std::string kind = cmd["cmd"];
    // Any of the three replies for this command kind ends the wait. The outcome and a 5-second
    // timeout are both ignored, so a failed command shows up only in later checks.
    wait_for([&](const Json& e) {
      const std::string ev = e.value("ev", "");
      return (ev == "done" || ev == "no_connection" || ev == "command_failed") && e.value("cmd", "") == kind;
    }, std::chrono::seconds(5), from);
  }

  int port_ = 0;
  // Mutable so that the const readers and waiters can lock and wait.
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Json> events_;
  bool ended_ = false;
  std::unique_ptr<ChildProcess> child_;  // last: its reader ends before what it fills
};

// A test CA and a server certificate for "localhost" signed by it, made with the
// openssl tool in a private folder.
struct TestCertificates {
  std::filesystem::path dir;
  std::string ca_pem;        // the CA certificate's text
  std::string server_cert;   // path
  std::string server_key;    // path
  std::string self_signed_cert;  // path: a "localhost" certificate no CA vouches for
  std::string self_signed_key;
  std::string expired_cert;  // path: signed by the CA for "localhost", out of date since yesterday
  std::string expired_key;

  // Runs the whole openssl script in one shell. set -e stops it at the first failing step, and any
  // non-zero status becomes the exception below. Only the CA is read into memory; the other
  // members are paths into dir.
  static TestCertificates create(const std::filesystem::path& dir) {
    TestCertificates c;
    c.dir = dir;
    auto p = [&](const char* name) { return (dir / name).string(); };
    const std::string q = "'";
    // Both CA-signed certificates take the localhost name, CA:FALSE and serverAuth from the same
    // ext.cnf, so they differ only in their validity period.
    std::string script =
        "set -e; cd " + q + dir.string() + q + ";"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "  -subj /CN=Marrowick-Test-CA -addext basicConstraints=critical,CA:TRUE "
        "  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null;"
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null;"
        "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "  -days 2 -extfile ext.cnf 2>/dev/null;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 "
        "  -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null;"
        "openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj /CN=localhost 2>/dev/null;"
        "openssl x509 -req -in expired.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out expired.pem "
        "  -days -1 -extfile ext.cnf 2>/dev/null;";
    std::string cmd = "/bin/sh -c \"" + script + "\"";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    // The CA file is read in binary, in 8 KiB chunks, until fread returns 0.
    FILE* f = std::fopen(p("ca.pem").c_str(), "rb");
    if (!f) throw std::runtime_error("no CA file");
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) c.ca_pem.append(buf, n);
    std::fclose(f);
    c.server_cert = p("server.pem");
    c.server_key = p("server.key");
    c.self_signed_cert = p("self.pem");
    c.self_signed_key = p("self.key");
    c.expired_cert = p("expired.pem");
    c.expired_key = p("expired.key");
    return c;
  }
};

}  // namespace mc::test
