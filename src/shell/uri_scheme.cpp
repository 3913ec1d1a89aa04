// The app origin: its scheme serves the embedded pages; views open nothing else.
#include <libsoup/soup.h>

#include <cstring>

#include "shell/asset_server.hpp"
#include "shell/shell_core.hpp"

namespace mc::shell {

// Answers each request on the app scheme: requests for another host fail with "not found", and
// everything else becomes a response built from the embedded assets.
void uri_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the app origin's host serves pages.
  if (!g_str_has_prefix(uri, APP_ORIGIN) ||
      (uri[std::strlen(APP_ORIGIN)] != '/' && uri[std::strlen(APP_ORIGIN)] != '\0')) {
    // A host that merely begins with the origin's text, such as the origin followed by "x", ends
    // up here as well.
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // A request with no path is served as the empty path. A manifest with no CSP passes "".
  AssetResponse r = serve_asset(core->ctx.assets, core->ctx.manifest.csp.value_or(""), path ? path : "");
  // g_bytes_new copies the body, so the response does not depend on `r` staying alive.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, r.status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view o(APP_ORIGIN);
  // Besides '/' and the bare origin, this also accepts a query or fragment right after the origin.
  return u.starts_with(o) && (u.size() == o.size() || u[o.size()] == '/' || u[o.size()] == '?' ||
                              u[o.size()] == '#');
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  // Pages may never open new windows, whatever the target.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    // Navigation anywhere off the app origin is refused. TRUE tells WebKit the decision has been
    // made.
    if (!is_app_uri(webkit_uri_request_get_uri(req))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves WebKit to make its default decision, as for app-origin navigations and responses.
  return FALSE;
}

}  // namespace mc::shell
