// A helper application started by a test, its standard output collected line by line
// so the test can wait (bounded) for what it reports (header only).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mc::test {

struct ChildOptions {
  // NAME=VALUE entries added to the child's environment.
  std::vector<std::string> env;
  // The child leads a process group of its own, and the whole group is ended with
  // it (for applications that start helpers, or that a test stops with SIGSTOP).
  bool own_group = false;
};

class ChildProcess {
 public:
  // argv[0] is looked up in PATH.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {}) : own_group_(options.own_group) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (own_group_) setpgid(0, 0);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      for (auto& e : options.env) putenv(e.data());
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execvp(raw[0], raw.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    reader_ = std::thread([this] {
      char* line = nullptr;
      size_t cap = 0;
      ssize_t n;
      while (out_ && (n = getline(&line, &cap, out_)) > 0) {
        std::string s(line, static_cast<size_t>(n));
        while (!s.empty() && s.back() == '\n') s.pop_back();
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(s));
        cv_.notify_all();
      }
      free(line);
    });
  }
  ~ChildProcess() {
    if (pid_ > 0) {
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
    if (out_) fclose(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // How many lines have come so far: a `from` for later waits.
  std::size_t line_count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

  // Waits up to `timeout` for a line the predicate accepts, among the lines from
  // index `from` on.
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
      return false;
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
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

}  // namespace mc::test
