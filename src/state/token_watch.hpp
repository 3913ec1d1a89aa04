// A pairing whose token could not be read at start (the keyring was still locked, or
// its service not yet running) is not lost: once the credential store can be read, a
// token found there is used at once, without a restart.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "state/state.hpp"

namespace mc::state {

// One attempt: when the stored token could not be read, reads it again (on the blocking
// pool, without the state lock), then under the lock: a token found while the computer
// is still unpaired in memory, and not overtaken by a pairing meanwhile, becomes its
// token, the state is published and, after the unlock, the relay is woken (the
// supervisor then reads the token from the state). Returns true once nothing is left
// to read: the store has answered, or the token was read all along.
boost::asio::awaitable<bool> recover_stored_token(SharedState state, std::shared_ptr<AppHandle> app);

class StoredTokenWatch {
 public:
  virtual ~StoredTokenWatch() = default;
  // Stops watching; attempts already started still finish.
  virtual void stop() = 0;
};

// When the stored token could not be read: makes one attempt at once, then one each
// time the credential store may have become readable, until an attempt settles it.
// The watch keeps itself alive meanwhile; the handle is only needed to stop it early.
// nullptr when there is nothing to watch for.
std::shared_ptr<StoredTokenWatch> watch_stored_token(boost::asio::any_io_executor ex, SharedState state,
                                                     std::shared_ptr<AppHandle> app);

}  // namespace mc::state
