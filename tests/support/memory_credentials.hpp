// An in-memory credential store for tests (header only; link mc_store to use it).
// Install it with mc::set_credential_store(std::make_shared<MemoryCredentials>()).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/credentials.hpp"

namespace mc::test {

class MemoryCredentials : public store::CredentialStore {
 public:
  std::optional<std::string> read_token() override {
    store::TokenLookup found = lookup_token();
    if (found.status != store::TokenLookup::Status::Found) return std::nullopt;
    return found.token;
  }
  store::TokenLookup lookup_token() override {
    std::unique_lock lock(m_);
    log_.push_back("read");
    store::TokenLookup found;
    if (unreadable_) found = {store::TokenLookup::Status::Unreadable, {}};
    else if (token_) found = {store::TokenLookup::Status::Found, *token_};
    held_cv_.wait(lock, [this] { return !hold_; });
    return found;
  }
  Result<Done> write_token(const std::string& token) override {
    std::lock_guard lock(m_);
    log_.push_back("write");
    if (refuse_) return fail(*refuse_);
    token_ = token;
    return done();
  }
  Result<Done> delete_token() override {
    std::lock_guard lock(m_);
    log_.push_back("delete");
    if (refuse_) return fail(*refuse_);
    token_.reset();
    return done();
  }

  // ---- test controls ----
  std::optional<std::string> token() const {
    std::lock_guard lock(m_);
    return token_;
  }
  void set_token(std::optional<std::string> token) {
    std::lock_guard lock(m_);
    token_ = std::move(token);
  }
  // Every later write and delete fails with `message` (nullopt: they succeed again).
  void refuse(std::optional<std::string> message) {
    std::lock_guard lock(m_);
    refuse_ = std::move(message);
  }
  // Reads find nothing to read while set, as from a locked keyring (the token stays).
  void unreadable(bool on) {
    std::lock_guard lock(m_);
    unreadable_ = on;
  }
  // While set, reads wait with their answer (as from a service slow to reply) until it
  // is cleared.
  void hold_reads(bool on) {
    std::lock_guard lock(m_);
    hold_ = on;
    held_cv_.notify_all();
  }
  // "read", "write", "delete" in call order.
  std::vector<std::string> log() const {
    std::lock_guard lock(m_);
    return log_;
  }

 private:
  mutable std::mutex m_;
  std::optional<std::string> token_;
  std::optional<std::string> refuse_;
  bool unreadable_ = false;
  bool hold_ = false;
  std::condition_variable held_cv_;
  std::vector<std::string> log_;
};

}  // namespace mc::test
