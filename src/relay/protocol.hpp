// The relay protocol: every message the client sends, built as compact JSON text
// with sorted keys, and typed readers for every message the service sends.
//
// Builders never fail. Readers never reject a message for a missing or mistyped
// key: the documented default applies instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/types.hpp"

namespace mc::relay {

inline constexpr std::int64_t PROTOCOL_VERSION = 1;
inline constexpr unsigned PING_INTERVAL_SECS = 25;
inline constexpr std::uint16_t CLOSE_CODE_UNPAIRED = 4001;

// The operating system and processor architecture of the build target, as the hello
// reports them ("linux x86_64").
std::string_view platform_name();

// ---------------------------------------------------------------------------------
// Client to service. Each returns the one text frame to send.

// {"build":"desktop","kind":"desktop","platform":"linux x86_64","t":"hello",
//  "token":…,"version":1}
std::string hello_message(std::string_view token);
// {"t":"ping"}
std::string ping_message();
// {"data":…,"id":…,"ok":true,"t":"result"}
std::string result_ok_message(std::string_view id, const Json& data);
// {"error":…,"id":…,"ok":false,"t":"result"}
std::string result_error_message(std::string_view id, std::string_view error);

struct FrameEvent {
  std::optional<std::string> app;  // application in front at capture time
  std::string jpeg;                // base64 of the JPEG file
  std::uint64_t timestamp = 0;     // Unix milliseconds
};
// {"events":[{"data":{"app":…,"jpeg":…},"timestamp":…,"type":"frame"}],"seq":…,
//  "session":…,"t":"recording"}
std::string recording_message(std::string_view session, std::uint32_t seq, const FrameEvent& frame);

struct UsageItem {
  std::string name;
  std::uint64_t seconds = 0;
};
// {"items":[{"kind":"app","name":…,"seconds":…},…],"t":"usage"}
std::string usage_message(const std::vector<UsageItem>& items);
// {"switches":{"help":…,"record":…,"see":…},"t":"switches"}
std::string switches_message(const Switches& switches);
// {"id":…|null,"name":…|null,"t":type} for the device message types.
std::string device_message(std::string_view type, const std::optional<std::string>& id,
                           const std::optional<std::string>& name);
// {"session":…|null,"t":"stop"}
std::string stop_message(const std::optional<std::string>& session);
// {"id":…,"t":"request-done"}
std::string request_done_message(std::string_view id);

// ---------------------------------------------------------------------------------
// Service to client.

struct DoMessage {
  std::string id;  // "" when absent or not a text
  Json action;     // null when absent
};
struct EndMessage {
  std::optional<std::string> session;  // none when absent or not a text
};
struct ChatNotice {
  std::optional<Json> message;  // the ChatEntry object, whole
};

// How the service announces a chat entry: a notification only for entries written on
// the service's side.
struct ChatNotification {
  std::string title;
  std::string body;
};
std::optional<ChatNotification> chat_notification(const Json& entry);

struct TourInfo {
  std::uint64_t step = 0;  // 0-based; 0 when absent
  std::uint64_t of = 1;
};
struct InboxNotify {
  std::string title = "Marrowick";
  std::string body;
  std::optional<std::string> kind;
  std::optional<TourInfo> tour;
  // The notification's title with the tour or request prefix.
  std::string notification_title() const;
  // Everything but kind "notify" raises the main window.
  bool raises_main_window() const { return kind != "notify"; }
};
struct InboxMessage {
  std::vector<Json> inbox;
  std::optional<InboxNotify> notify;
};
struct TasksMessage {};
struct ServerErrorMessage {
  Json message;  // null when absent
};
struct WelcomeMessage {
  std::vector<Json> inbox;
  std::vector<Json> automations;
  std::optional<std::string> org;
  std::optional<std::int64_t> discovery;
  std::optional<Switches> switches;
};
struct SessionMessage {
  Session session;
};
struct SwitchesMessage {
  std::optional<Switches> switches;
};
struct DiscoveryMessage {
  std::optional<std::int64_t> until;
};
struct AutomationsMessage {
  std::vector<Json> automations;
};
// Any other type, no text `t`, or a value that is not an object.
struct IgnoredMessage {};

using ServiceMessage =
    std::variant<IgnoredMessage, DoMessage, EndMessage, ChatNotice, InboxMessage, TasksMessage,
                 ServerErrorMessage, WelcomeMessage, SessionMessage, SwitchesMessage,
                 DiscoveryMessage, AutomationsMessage>;

// Reads one parsed frame, taking its lists. Never fails: unknown shapes give IgnoredMessage.
ServiceMessage read_service_message(Json&& msg);

// Session from the keys of a "session" message, with the defaults of Session.
Session session_from_message(const Json& msg);

}  // namespace mc::relay
