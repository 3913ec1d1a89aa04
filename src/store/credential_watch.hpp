// Notice of the moments the credential store may have become readable: the Secret
// Service took its name on the session bus, or one of its keyrings changed (unlocked,
// created). Desktops that log in automatically unlock the keyring a moment after the
// programs of the session have started.
#pragma once

#include <functional>
#include <memory>

namespace mc::store {

class CredentialWatch {
 public:
  virtual ~CredentialWatch() = default;  // stops watching; no call is made afterwards
};

// Watches the session bus from a thread of its own (with its own GLib main context, so
// it needs nobody's main loop) and calls `changed` on that thread for every such
// event; `changed` must not block. nullptr when no session bus can be reached.
std::unique_ptr<CredentialWatch> watch_credential_store(std::function<void()> changed);

}  // namespace mc::store
