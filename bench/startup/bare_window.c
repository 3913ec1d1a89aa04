/* The baseline: a bare WebKitGTK window that loads one static page from a custom
 * scheme and prints the monotonic time (ms) of its DOMContentLoaded, then idles. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static const char* PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><p>bare window</p></body></html>";

/* Reads CLOCK_MONOTONIC in milliseconds, the same clock the startup probe prints, so the two READY
   times can be compared with a launch time taken on that clock. */
static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

/* Every request on the bare scheme gets the same static page, whatever its path; PAGE is static,
   so the stream is given no free function. */
static void serve(WebKitURISchemeRequest* request, gpointer data) {
  GInputStream* s = g_memory_input_stream_new_from_data(PAGE, strlen(PAGE), NULL);
  webkit_uri_scheme_request_finish(request, s, strlen(PAGE), "text/html");
  g_object_unref(s);
}

static void ready(WebKitUserContentManager* m, JSCValue* v, gpointer data) {
  /* Only the first message prints, so a later DOMContentLoaded, as after a reload, adds no second
     READY line. */
  static int once = 0;
  if (once++) return;
  printf("READY %.3f\n", now_ms());
  fflush(stdout);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "bare", serve, NULL, NULL);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "ready");
  g_signal_connect(ucm, "script-message-received::ready", G_CALLBACK(ready), NULL);
  /* Injected at document start in the top frame, so the listener exists before DOMContentLoaded
     fires and posts to the ready handler registered above. */
  WebKitUserScript* us = webkit_user_script_new(
      "document.addEventListener('DOMContentLoaded', function () {"
      " window.webkit.messageHandlers.ready.postMessage(1); });",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(ucm, us);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 380, 620);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                            "user-content-manager", ucm, NULL));
  gtk_container_add(GTK_CONTAINER(w), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(w);
  /* Closing the window ends gtk_main; until then the process idles after printing. */
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_main();
  return 0;
}
