// Name lookup with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"

namespace mc {

enum class LookupFault : long {
  TimedOut = 1,  // the deadline came first
  Failed,         // the resolver's error; the failure's message is its reason
};

inline LookupFault lookup_fault(const Failure& failure) { return static_cast<LookupFault>(failure.code); }

using Endpoints = boost::asio::ip::tcp::resolver::results_type;

// The TCP addresses of `host` at `port` from the system resolver, in its order; they
// may be none. The wait ends at `deadline` even while the resolver has not answered:
// a hung lookup is cancelled and left to finish on the resolver's own thread.
boost::asio::awaitable<Result<Endpoints>> resolve_with_deadline(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

}  // namespace mc
