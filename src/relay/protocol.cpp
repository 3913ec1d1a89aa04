#include "relay/protocol.hpp"

#include <utility>

#include "store/config.hpp"

namespace mc::relay {

namespace {

#if defined(__linux__)
constexpr std::string_view OS_NAME = "linux";
#elif defined(__APPLE__)
constexpr std::string_view OS_NAME = "macos";
#elif defined(_WIN32)
constexpr std::string_view OS_NAME = "windows";
#elif defined(__FreeBSD__)
constexpr std::string_view OS_NAME = "freebsd";
#else
constexpr std::string_view OS_NAME = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view ARCH = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view ARCH = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view ARCH = "x86";
#elif defined(__arm__)
constexpr std::string_view ARCH = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view ARCH = "riscv64";
#else
constexpr std::string_view ARCH = "unknown";
#endif

const std::string PLATFORM = std::string(OS_NAME) + " " + std::string(ARCH);

// Moved out of the message, not copied: an inbox can be megabytes.
std::vector<Json> take_array_or_empty(Json& msg, std::string_view key) {
  if (!get_array(msg, key)) return {};
  return std::move(msg.find(key)->get_ref<Json::array_t&>());
}

std::optional<Switches> switches_or_none(const Json& msg) {
  if (const Json* v = get_any(msg, "switches")) return store::switches_from_value(*v);
  return std::nullopt;
}

}  // namespace

std::string_view platform_name() { return PLATFORM; }

std::string hello_message(std::string_view token) {
  Json m = Json::object();
  m["build"] = "desktop";
  m["kind"] = "desktop";
  m["platform"] = PLATFORM;
  m["t"] = "hello";
  m["token"] = string_value(token);
  m["version"] = PROTOCOL_VERSION;
  return to_text(m);
}

std::string ping_message() { return R"({"t":"ping"})"; }

std::string result_ok_message(std::string_view id, const Json& data) {
  Json m = Json::object();
  m["data"] = data;
  m["id"] = string_value(id);
  m["ok"] = true;
  m["t"] = "result";
  return to_text(m);
}

std::string result_error_message(std::string_view id, std::string_view error) {
  Json m = Json::object();
  m["error"] = string_value(error);
  m["id"] = string_value(id);
  m["ok"] = false;
  m["t"] = "result";
  return to_text(m);
}

std::string recording_message(std::string_view session, std::uint32_t seq, const FrameEvent& frame) {
  Json data = Json::object();
  data["app"] = optional_string_value(frame.app);
  data["jpeg"] = string_value(frame.jpeg);
  Json event = Json::object();
  event["data"] = std::move(data);
  event["timestamp"] = frame.timestamp;
  event["type"] = "frame";
  Json m = Json::object();
  m["events"] = Json::array({std::move(event)});
  m["seq"] = seq;
  m["session"] = string_value(session);
  m["t"] = "recording";
  return to_text(m);
}

std::string usage_message(const std::vector<UsageItem>& items) {
  Json list = Json::array();
  for (const UsageItem& item : items) {
    Json i = Json::object();
    i["kind"] = "app";
    i["name"] = string_value(item.name);
    i["seconds"] = item.seconds;
    list.push_back(std::move(i));
  }
  Json m = Json::object();
  m["items"] = std::move(list);
  m["t"] = "usage";
  return to_text(m);
}

std::string switches_message(const Switches& switches) {
  Json m = Json::object();
  m["switches"] = store::switches_to_value(switches);
  m["t"] = "switches";
  return to_text(m);
}

std::string device_message(std::string_view type, const std::optional<std::string>& id,
                           const std::optional<std::string>& name) {
  Json m = Json::object();
  m["id"] = optional_string_value(id);
  m["name"] = optional_string_value(name);
  m["t"] = string_value(type);
  return to_text(m);
}

std::string stop_message(const std::optional<std::string>& session) {
  Json m = Json::object();
  m["session"] = optional_string_value(session);
  m["t"] = "stop";
  return to_text(m);
}

std::string request_done_message(std::string_view id) {
  Json m = Json::object();
  m["id"] = string_value(id);
  m["t"] = "request-done";
  return to_text(m);
}

std::optional<ChatNotification> chat_notification(const Json& entry) {
  if (!entry.is_object() || get_text(entry, "from") != "marrowick") return std::nullopt;
  ChatNotification n;
  n.title = get_text(entry, "name").value_or("Marrowick");
  std::optional<std::string> body = get_text(entry, "body");
  n.body = (body && !body->empty()) ? *body : "Sent you a file";
  return n;
}

std::string InboxNotify::notification_title() const {
  if (tour) {
    // step + 1 written out in full: the largest step has no 64-bit successor.
    std::string shown = tour->step == UINT64_MAX ? std::string("18446744073709551616")
                                                 : std::to_string(tour->step + 1);
    return "Marrowick tour, step " + shown + " of " +
           std::to_string(tour->of) + ": " + title;
  }
  if (kind == "request") return "Marrowick asks: " + title;
  return title;
}

Session session_from_message(const Json& msg) {
  Session s;
  s.id = get_text(msg, "session").value_or("");
  s.mode = get_text(msg, "mode").value_or("observe");
  s.agent = get_text(msg, "agent").value_or("");
  s.reason = get_text(msg, "reason").value_or("");
  s.kind = get_text(msg, "kind").value_or("agent");
  return s;
}

ServiceMessage read_service_message(Json&& msg) {
  std::optional<std::string> t = get_text(msg, "t");
  if (!t) return IgnoredMessage{};

  if (*t == "do") {
    DoMessage m;
    m.id = get_text(msg, "id").value_or("");
    if (const Json* a = get_any(msg, "action")) m.action = *a;
    return m;
  }
  if (*t == "end") return EndMessage{get_text(msg, "session")};
  if (*t == "chat") {
    ChatNotice m;
    if (const Json* o = get_object(msg, "message")) m.message = *o;
    return m;
  }
  if (*t == "inbox") {
    InboxMessage m;
    m.inbox = take_array_or_empty(msg, "inbox");
    if (const Json* n = get_object(msg, "notify")) {
      InboxNotify notify;
      notify.title = get_text(*n, "title").value_or("Marrowick");
      notify.body = get_text(*n, "body").value_or("");
      notify.kind = get_text(*n, "kind");
      if (const Json* tour = get_object(*n, "tour")) {
        TourInfo info;
        info.step = get_u64(*tour, "step").value_or(0);
        info.of = get_u64(*tour, "of").value_or(1);
        notify.tour = info;
      }
      m.notify = std::move(notify);
    }
    return m;
  }
  if (*t == "tasks") return TasksMessage{};
  if (*t == "error") {
    ServerErrorMessage m;
    if (const Json* v = get_any(msg, "message")) m.message = *v;
    return m;
  }
  if (*t == "welcome") {
    WelcomeMessage m;
    m.inbox = take_array_or_empty(msg, "inbox");
    m.automations = take_array_or_empty(msg, "automations");
    m.org = get_text(msg, "org");
    m.discovery = get_i64(msg, "discovery");
    m.switches = switches_or_none(msg);
    return m;
  }
  if (*t == "session") return SessionMessage{session_from_message(msg)};
  if (*t == "switches") return SwitchesMessage{switches_or_none(msg)};
  if (*t == "discovery") return DiscoveryMessage{get_i64(msg, "until")};
  if (*t == "automations") return AutomationsMessage{take_array_or_empty(msg, "automations")};
  return IgnoredMessage{};
}

}  // namespace mc::relay
