// The session's accessibility switch (org.a11y.Status on the session bus's
// org.a11y.Bus). Toolkits other than GTK export their trees only while it is on:
// Chromium (and Electron) look at start-up only, so a browser started before the
// switch went on stays unreadable until it is restarted; Firefox also follows later
// changes. The program holds it on while it runs and gives it back at its end.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace mc::platform::atspi {

// Whether to switch IsEnabled back off at the end, given what it read before we
// switched it on, what it reads now and whether a screen reader says it runs
// (ScreenReaderEnabled): only when we turned it on, it still reads on (somebody who
// switched it off meanwhile has decided already) and no screen reader relies on it.
bool should_switch_back(std::optional<bool> before, std::optional<bool> now,
                        std::optional<bool> screen_reader);

class SessionAccessibility {
 public:
  // The process's one holder; switches IsEnabled on when the first holder is made.
  // Never null; when the session bus cannot be reached the holder does nothing.
  static std::shared_ptr<SessionAccessibility> hold();
  ~SessionAccessibility();

  // Gives the switch back now (once; later calls and the destructor do nothing).
  void restore();
  // Whether this holder turned the switch on.
  bool switched_on() const;

 private:
  SessionAccessibility() = default;
  void switch_on();

  mutable std::mutex mutex_;
  std::optional<bool> before_;  // IsEnabled before we switched it; nullopt: unknown
  bool switched_ = false;
  bool restored_ = false;
};

// Reads or writes a boolean of org.a11y.Status ("IsEnabled", "ScreenReaderEnabled")
// on the session bus; nullopt or a failure when the bus or its launcher does not
// answer. (Result<Done>: this header may be read after Xlib's.)
std::optional<bool> read_status(const char* property);
Result<Done> write_status(const char* property, bool on);

}  // namespace mc::platform::atspi
