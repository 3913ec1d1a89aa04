/*
 * Builds the application context: a manifest with a main and an indicator window, the content
 * security policy and bundle icons, an identity whose version comes from parsing the manifest's
 * version text, the command permissions, the given asset table, and two scripts injected into the
 * pages. parse_semver and its helpers check semantic-version text, and build_app_context throws
 * when that check fails. The bridge script gives the page window.bridge for sending keyed JSON
 * commands and receiving events, and the notification script builds on it.
 */
#include "manifest/app_context.hpp"

#include <charconv>
#include <stdexcept>

namespace mc::manifest {

// The default and every listed source kind allow only 'self', so pages cannot pull styles, fonts
// or images from another origin.
const char* const CONTENT_SECURITY_POLICY =
    "default-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'";

namespace {

// Accepts only plain decimal digits with no sign and no leading zero, so "0" and "42" pass while
// "", "07" and "+1" fail; a value beyond 64 bits fails through the from_chars error code.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros
// (pre-release only).
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // An empty piece, as from "a..b" or a leading or trailing dot, rejects the whole text.
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    // Only the pre-release call sets this, so "rc.01" fails while build text "b.01" passes; a
    // mixed piece such as "0a" is never treated as numeric.
    if (numeric_no_leading_zero && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

// Cuts build text after the first '+', then pre-release after the first '-' of what is left, then
// reads three dotted numbers: "1.2.3-rc.1+b.5" gives build "b.5", pre "rc.1" and 1, 2, 3.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build text is cut first, so in "1.0.0+x-y" the dash stays inside the build and is not read as
  // a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return std::nullopt;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    std::string_view num = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (!parse_number(num, *parts[i])) return std::nullopt;
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

// Defines a frozen window.bridge once per page, and only when the webkit message handler exists.
// Calls are JSON holding the key, command and args, and the answer's ok field decides between
// resolving with value and rejecting with error. Texts over PIECE characters go as numbered parts
// that never end on a high surrogate, each part but the last waiting for an {ok: true} answer.
// Events arrive through __marrowickDispatch, which calls each handler for that name and rethrows
// handler errors from a timer so the other handlers still run.
const char* const BRIDGE_SCRIPT = R"JS((function () {
  'use strict';
  if (window.bridge) return;
  var KEY = '@KEY@';
  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.marrowick;
  if (!channel) return;
  var listeners = new Map();
  var nextId = 1;
  function reason(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }
  // A long call (a chat attachment) goes in pieces of at most PIECE characters, each
  // sent once the one before it was taken, so that no single message holds the native
  // side up. Calls made meanwhile wait and go out in the order they were made.
  var PIECE = 524288;
  var waiting = [];
  var sendingPieces = false;
  function post(text) {
    return new Promise(function (resolve, reject) {
      waiting.push({ text: text, resolve: resolve, reject: reject });
      if (!sendingPieces) pump();
    });
  }
  function pump() {
    while (waiting.length > 0) {
      var call = waiting.shift();
      if (call.text.length <= PIECE) {
        channel.postMessage(call.text).then(call.resolve, call.reject);
        continue;
      }
      sendingPieces = true;
      sendPieces(call).then(function () {
        sendingPieces = false;
        pump();
      });
      return;
    }
  }
  function sendPieces(call) {
    var text = call.text;
    var cuts = [0];
    for (var at = 0; at < text.length;) {
      var end = Math.min(at + PIECE, text.length);
      var unit = text.charCodeAt(end - 1);
      if (end < text.length && unit >= 0xD800 && unit <= 0xDBFF) end--;  // keep a pair whole
      cuts.push(end);
      at = end;
    }
    var parts = cuts.length - 1;
    function send(part) {
      var sent = channel.postMessage({ key: KEY, part: part, parts: parts, text: text.slice(cuts[part], cuts[part + 1]) });
      if (part === parts - 1) {
        sent.then(call.resolve, call.reject);
        return Promise.resolve();
      }
      return sent.then(function (ack) {
        var r = typeof ack === 'string' ? JSON.parse(ack) : null;
        if (!r || r.ok !== true) throw r && typeof r.error === 'string' ? r.error : 'the call arrived incomplete';
        return send(part + 1);
      });
    }
    return send(0).catch(function (e) { call.reject(e); });
  }
  function invoke(name, args) {
    if (args === undefined) args = {};
    var text;
    try {
      text = JSON.stringify({ key: KEY, cmd: String(name), args: args });
    } catch (e) {
      return Promise.reject(reason(e));
    }
    return post(text).then(function (answer) {
      var r = JSON.parse(answer);
      if (r.ok) return r.value;
      throw r.error;
    }, function (e) { throw reason(e); });
  }
  function listen(event, handler) {
    var name = String(event);
    var id = nextId++;
    listeners.set(id, { event: name, handler: handler });
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function () {
      return function unlisten() {
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke('plugin:event|unlisten', { event: name, eventId: id });
      };
    }, function (e) {
      listeners.delete(id);
      throw e;
    });
  }
  function dispatch(event, payload) {
    listeners.forEach(function (l) {
      if (l.event !== event) return;
      try { l.handler(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  Object.defineProperty(window, '__marrowickDispatch', { value: dispatch });
  Object.defineProperty(window, 'bridge', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    enumerable: true
  });
})();
)JS";

// Replaces Notification with one whose permission is always granted and which forwards title and
// body as a notify command, ignoring any failure.
const char* const NOTIFICATION_SCRIPT = R"JS((function () {
  'use strict';
  var bridge = window.bridge;
  if (!bridge) return;
  function Notification(title, options) {
    options = options || {};
    this.title = String(title);
    this.body = options.body === undefined ? '' : String(options.body);
    bridge.invoke('plugin:notification|notify', { options: { title: this.title, body: this.body } })
      .catch(function () {});
  }
  Notification.permission = 'granted';
  Notification.requestPermission = function (callback) {
    if (typeof callback === 'function') callback('granted');
    return Promise.resolve('granted');
  };
  Object.defineProperty(window, 'Notification', { value: Notification, configurable: true });
})();
)JS";

namespace {

WindowDefinition main_window() {
  WindowDefinition w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Marrowick Connect";
  w.width = 380;
  w.height = 620;
  return w;
}

WindowDefinition indicator_window() {
  WindowDefinition w;
  w.label = "indicator";
  w.url = "indicator.html";
  w.title = "Marrowick is active";
  w.width = 360;
  w.height = 64;
  w.visible = false;
  w.focus = false;
  w.resizable = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.shadow = false;
  return w;
}

}  // namespace

AppContext build_app_context(AssetTable assets) {
  AppContext ctx;
  AppManifest& m = ctx.manifest;
  m.product_name = "Marrowick Connect";
  m.version = "0.1.0";
  m.identifier = APP_IDENTIFIER;
  m.windows = {main_window(), indicator_window()};
  m.csp = CONTENT_SECURITY_POLICY;
  m.global_api = true;
  m.frontend_dir = "../ui";
  m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns",  "icons/icon.ico",     "icons/icon.png"};
  m.macos_minimum_version = "10.13";

  // Throws std::runtime_error on text that does not parse, so a context is never returned with an
  // unparsed version.
  auto version = parse_semver(*m.version);
  if (!version) throw std::runtime_error("invalid version text: " + *m.version);
  ctx.identity.name = "Marrowick Connect";
  ctx.identity.version = *version;
  ctx.identity.authors = "";
  ctx.identity.description = "Marrowick Connect desktop app";
  ctx.identity.package_name = "marrowick-connect";

  ctx.permissions = build_command_permissions();

  ctx.assets = std::move(assets);
  ctx.default_window_icon = DEFAULT_WINDOW_ICON;
  // The notification script returns without effect when window.bridge is missing, so it has to
  // follow the bridge script.
  ctx.global_api_scripts = {BRIDGE_SCRIPT, NOTIFICATION_SCRIPT};
  return ctx;
}

}  // namespace mc::manifest
