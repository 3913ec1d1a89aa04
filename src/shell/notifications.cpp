// Desktop notifications.
#include <libnotify/notify.h>

#include "shell/shell_core.hpp"

namespace mc::shell {

void ShellCore::do_notify(const std::string& title, const std::string& body) {
  if (!notify_ready) notify_ready = notify_init(ctx.identity.name.c_str());
  if (!notify_ready) return;
  // The body is plain text; servers that read markup must not see any.
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  NotifyNotification* n = notify_notification_new(title.c_str(), escaped, nullptr);
  g_free(escaped);
  notify_notification_set_app_name(n, ctx.identity.name.c_str());
  // A notification that cannot be shown is let go: nothing depends on it.
  GError* err = nullptr;
  if (!notify_notification_show(n, &err) && err) g_error_free(err);
  g_object_unref(n);
}

}  // namespace mc::shell
