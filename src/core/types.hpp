// Plain records shared across the program.
#pragma once

#include <string>

namespace mc {

// The three consent switches; each is on by default.
struct Switches {
  bool see = true;
  bool help = true;
  bool record = true;
  friend bool operator==(const Switches&, const Switches&) = default;
};

// The running session, as the service described it.
struct Session {
  std::string id;
  std::string mode = "observe";  // "drive" allows input actions
  std::string agent;
  std::string reason;
  std::string kind = "agent";  // "request": a recording the service asked for
  friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace mc
