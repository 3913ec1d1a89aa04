// The page bridge: checks a call's launch key and permission, then answers it once.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>

#include "shell/shell_core.hpp"

namespace mc::shell {

namespace {

// A page call waiting for its answer; answered once, on the main thread.
struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::atomic<bool> answered{false};
  Pending(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~Pending() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  void answer(const Json& envelope) {
    JSCValue* v = jsc_value_new_string(js, dump(envelope).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

void answer_later(const std::shared_ptr<Pending>& p, Json envelope, ShellCore* core) {
  if (p->answered.exchange(true)) return;
  if (core->on_main_thread()) {
    p->answer(envelope);
    return;
  }
  on_main([p, envelope = std::move(envelope)] { p->answer(envelope); });
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->core->handle_message(w, value, reply);
  return TRUE;
}

void ShellCore::handle_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  std::optional<Json> msg;
  bool twice = false;  // readable, but some key is given twice
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    // A key given twice, in the arguments too, is refused rather than settled by which
    // comes last; the lenient reading only serves to check the launch key first.
    msg = parse_strict(text);
    if (!msg) {
      msg = parse_relay(text);
      twice = msg.has_value();
    }
    g_free(text);
    if (msg && !msg->is_object()) msg.reset();
  }
  std::string given;
  if (msg) {
    auto k = msg->find("key");
    if (k != msg->end() && k->is_string()) given = k->get<std::string>();
  }
  if (given.size() != key.size() || CRYPTO_memcmp(given.data(), key.data(), key.size()) != 0) {
    std::fprintf(stderr, "shell: dropped a page call from window \"%s\" without the launch key\n",
                 w->definition.label.c_str());
    return;  // WebKit sends its empty default answer; nothing runs
  }
  auto cmd_it = msg->find("cmd");
  std::string name = cmd_it != msg->end() && cmd_it->is_string() ? cmd_it->get<std::string>() : "";
  Json args = msg->contains("args") ? (*msg)["args"] : Json::object();

  auto pending = std::make_shared<Pending>(reply, jsc_value_get_context(value));
  auto resolve = [pending, this](Json v) { answer_later(pending, Json{{"ok", true}, {"value", std::move(v)}}, this); };
  auto reject = [pending, this](std::string e) { answer_later(pending, Json{{"ok", false}, {"error", std::move(e)}}, this); };

  if (twice) {
    reject("invalid arguments for command `" + name + "`: a key is given twice");
    return;
  }

  manifest::CallSource source{w->definition.label, w->definition.label, is_app_uri(webkit_web_view_get_uri(w->view))};
  manifest::CallDecision d = manifest::check_call(ctx.permissions, name, source);
  switch (d.kind) {
    case manifest::CallDecision::Kind::Refused:
      reject(d.refusal);
      return;
    case manifest::CallDecision::Kind::BuiltIn: {
      Result<Json> out = builtin(w, d.plugin, d.command, args);
      if (out)
        resolve(std::move(out.value()));
      else
        reject(out.error().message);
      return;
    }
    case manifest::CallDecision::Kind::Program:
      if (!command_handler || !command_handler(app, name, args, resolve, reject))
        reject(manifest::command_not_found_text(name));
      return;
  }
}

}  // namespace mc::shell
