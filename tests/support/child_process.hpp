// A helper program started by a test (an application, a fake service), its standard
// output collected line by line so the test can wait (bounded) for what it reports,
// its standard input optionally a pipe the test writes to (header only).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mc::test {

struct ChildOptions {
  // NAME=VALUE entries added to the child's environment.
  std::vector<std::string> env;
  // The child leads a process group of its own, and the whole group is ended with
  // it (for applications that start helpers, or that a test stops with SIGSTOP).
  bool own_group = false;
  // The child reads its standard input from a pipe that write_input() feeds. Such a
  // child is told to stop by the end of its input: at the end of the ChildProcess it
  // has `grace` to exit by itself before it is killed.
  bool piped_input = false;
  std::chrono::milliseconds grace{0};
  // Each line of output, on the reader thread, in place of collecting it; then
  // on_end once the output has ended.
  std::function<void(std::string)> on_line;
  std::function<void()> on_end;
};

class ChildProcess {
 public:
  // argv[0] is looked up in PATH.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {})
      : own_group_(options.own_group), grace_(options.grace) {
    // Close-on-exec, so that children started meanwhile by other threads hold no end.
    int fds[2];
    int in[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (options.piped_input && pipe2(in, O_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (own_group_) setpgid(0, 0);
      dup2(fds[1], 1);
      if (in[0] >= 0) dup2(in[0], 0);
      for (auto& e : options.env) putenv(e.data());
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execvp(raw[0], raw.data());
      _exit(127);
    }
    close(fds[1]);
    if (in[0] >= 0) close(in[0]);
    in_ = in[1];
    out_ = fds[0];
    // Plain reads, no stdio stream: a test that flushes every stream (gtest's output
    // capture) must not wait for a reader that holds one locked.
    reader_ = std::thread([this, on_line = std::move(options.on_line), on_end = std::move(options.on_end)] {
      std::string buffer;
      char chunk[65536];
      auto take = [&](std::string s) {
        if (on_line) return on_line(std::move(s));
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(s));
        cv_.notify_all();
      };
      for (;;) {
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
          take(buffer.substr(0, nl));
          buffer.erase(0, nl + 1);
        }
      }
      if (!buffer.empty()) take(std::move(buffer));
      {
        std::lock_guard lock(mu_);
        ended_ = true;
        cv_.notify_all();
      }
      if (on_end) on_end();
    });
  }
  ~ChildProcess() {
    close_input();
    if (pid_ > 0 && grace_.count() > 0) {
      // Its input has ended: it stops by itself, or is killed once the grace is over.
      auto deadline = std::chrono::steady_clock::now() + grace_;
      bool exited = false;
      while (!exited && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) exited = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!exited) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    } else if (pid_ > 0) {
      if (own_group_) {
        kill(-pid_, SIGCONT);
        kill(-pid_, SIGTERM);
      } else {
        kill(pid_, SIGTERM);
      }
      waitpid(pid_, nullptr, 0);
      if (own_group_) kill(-pid_, SIGKILL);  // helpers the child left behind
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `text` to the child's input; false when the child no longer reads.
  bool write_input(std::string_view text) {
    std::lock_guard lock(in_mu_);
    while (!text.empty()) {
      ssize_t n = in_ < 0 ? -1 : ::write(in_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_input() {
    std::lock_guard lock(in_mu_);
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Whether the child's output has ended.
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // How many lines have come so far: a `from` for later waits.
  std::size_t line_count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

  // Waits up to `timeout` for a line the predicate accepts, among the lines from
  // index `from` on; none once the output has ended without one.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds timeout, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<std::string> hit;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (pred(lines_[i])) {
          hit = lines_[i];
          return true;
        }
      return ended_;
    });
    return hit;
  }

  // The latest line that starts with `prefix`, without waiting.
  std::optional<std::string> last_starting(const std::string& prefix) {
    std::lock_guard lock(mu_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
      if (it->rfind(prefix, 0) == 0) return *it;
    return std::nullopt;
  }

 private:
  bool own_group_ = false;
  std::chrono::milliseconds grace_{0};
  pid_t pid_ = -1;
  int in_ = -1;
  std::mutex in_mu_;
  int out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

}  // namespace mc::test
