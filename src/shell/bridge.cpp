// The page bridge: checks a call's launch key and permission, then answers it once.
//
// A call's text arrives whole, or, when it is long (a chat attachment), in pieces that
// the page sends one after another. Reading and parsing a long text takes seconds, so it
// is done on the blocking pool; the window's calls are still checked and handed on in
// the order in which they arrived, on the main thread.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <vector>

#include "shell/shell_core.hpp"

namespace mc::shell {

std::function<void()> before_long_parse;

namespace {

// Texts up to this size are parsed on the main thread (a few milliseconds at most).
constexpr std::size_t PARSE_ON_MAIN_LIMIT = 64 * 1024;

void return_text(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
  JSCValue* v = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// A page call waiting for its answer; answered once, on the main thread, which then
// lets go of WebKit's reply (the answer functions may be dropped on any thread).
struct Pending {
  std::shared_ptr<PageCall> call;
  std::atomic<bool> answered{false};
  explicit Pending(std::shared_ptr<PageCall> c) : call(std::move(c)) {}
};

// The envelope is written where the answer is made, so a large result is not turned
// into text on the main thread.
void answer_later(const std::shared_ptr<Pending>& p, const Json& envelope, ShellCore* core) {
  if (p->answered.exchange(true)) return;
  std::string text = dump(envelope);
  auto answer = [p, text = std::move(text)] {
    return_text(p->call->reply, p->call->js, text);
    p->call.reset();
  };
  if (core->on_main_thread())
    answer();
  else
    on_main(std::move(answer));
}

bool has_launch_key(const std::string& given, const std::string& key) {
  return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

void drop_without_key(const Win* w) {
  std::fprintf(stderr, "shell: dropped a page call from window \"%s\" without the launch key\n",
               w->definition.label.c_str());
}

std::string take_text(JSCValue* value) {
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  return text;
}

// A key given twice, in the arguments too, is refused rather than settled by which
// comes last; the lenient reading only serves to check the launch key first.
void parse_call(PageCall& call, std::string_view text) {
  call.msg = parse_strict(text);
  if (!call.msg) {
    call.msg = parse_relay(text);
    call.twice = call.msg.has_value();
  }
  if (call.msg && !call.msg->is_object()) call.msg.reset();
  call.parsed.store(true, std::memory_order_release);
}

// One piece of a long call: {key, part, parts, text}. Pieces come in order, part 0
// first; the reply to every piece but the last says whether it was taken, the last
// one's reply is the call's answer.
struct Piece {
  std::string key, text;
  int part = -1, parts = 0;
};

std::optional<Piece> read_piece(JSCValue* value) {
  if (!jsc_value_is_object(value) || jsc_value_is_array(value)) return std::nullopt;
  auto member = [value](const char* name) { return jsc_value_object_get_property(value, name); };
  JSCValue* key = member("key");
  JSCValue* part = member("part");
  JSCValue* parts = member("parts");
  JSCValue* text = member("text");
  std::optional<Piece> out;
  if (jsc_value_is_string(key) && jsc_value_is_number(part) && jsc_value_is_number(parts) &&
      jsc_value_is_string(text)) {
    out.emplace();
    out->key = take_text(key);
    out->part = jsc_value_to_int32(part);
    out->parts = jsc_value_to_int32(parts);
    out->text = take_text(text);
  }
  for (JSCValue* v : {key, part, parts, text}) g_object_unref(v);
  return out;
}

}  // namespace

PageCall::PageCall(WebKitScriptMessageReply* r, JSCContext* c)
    : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}

PageCall::~PageCall() {
  webkit_script_message_reply_unref(reply);
  g_object_unref(js);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->core->handle_message(w, value, reply);
  return TRUE;
}

void ShellCore::handle_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  std::vector<std::string> texts;  // the call's text, in one piece or several
  if (jsc_value_is_string(value)) {
    texts.push_back(take_text(value));
  } else if (std::optional<Piece> piece = read_piece(value)) {
    if (!has_launch_key(piece->key, key)) {
      drop_without_key(w);
      return;
    }
    Win::Pieces& got = w->pieces;
    if (piece->part == 0) {
      got = {};
      got.parts = piece->parts;
    }
    if (piece->parts < 2 || piece->part != got.next || piece->parts != got.parts) {
      got = {};
      return_text(reply, js, dump(Json{{"ok", false}, {"error", "the call arrived incomplete"}}));
      return;
    }
    // Kept apart and joined on the blocking pool: growing one long text here would
    // copy it again and again on the main thread.
    got.texts.push_back(std::move(piece->text));
    if (++got.next < got.parts) {
      return_text(reply, js, dump(Json{{"ok", true}}));
      return;
    }
    texts = std::move(got.texts);
    got = {};
  } else {
    drop_without_key(w);  // neither a call's text nor a piece of one
    return;
  }

  auto call = std::make_shared<PageCall>(reply, js);
  std::size_t size = 0;
  for (const std::string& t : texts) size += t.size();
  if (size <= PARSE_ON_MAIN_LIMIT && texts.size() == 1) {
    parse_call(*call, texts.front());
    if (w->calls.empty()) {
      dispatch(w, call);
    } else {
      w->calls.push_back(call);  // handed on after the long calls before it
    }
    return;
  }
  w->calls.push_back(call);
  // The queue keeps the call (and the window) until the parsed call is back.
  post_blocking([this, w, call, size, texts = std::move(texts)]() mutable {
    if (before_long_parse) before_long_parse();
    std::string text;
    if (texts.size() == 1) {
      text = std::move(texts.front());
    } else {
      text.reserve(size);
      for (const std::string& t : texts) text += t;
    }
    std::vector<std::string>().swap(texts);
    parse_call(*call, text);
    std::string().swap(text);
    // The call goes back with the closure: WebKit's reply is let go on the main thread.
    on_main([this, w, call = std::move(call)] { dispatch_parsed(w); });
  });
}

void ShellCore::dispatch_parsed(Win* w) {
  // A window closed while a long call was read: its view is gone and nobody waits for
  // the answers. The calls are let go here, on the main thread.
  if (w->destroyed) {
    w->calls.clear();
    return;
  }
  while (!w->calls.empty() && w->calls.front()->parsed.load(std::memory_order_acquire)) {
    std::shared_ptr<PageCall> call = std::move(w->calls.front());
    w->calls.pop_front();
    dispatch(w, call);
  }
}

void ShellCore::dispatch(Win* w, const std::shared_ptr<PageCall>& call) {
  std::optional<Json>& msg = call->msg;
  std::string given;
  if (msg) {
    auto k = msg->find("key");
    if (k != msg->end() && k->is_string()) given = k->get<std::string>();
  }
  if (!has_launch_key(given, key)) {
    drop_without_key(w);
    return;  // WebKit sends its empty default answer; nothing runs
  }
  auto cmd_it = msg->find("cmd");
  std::string name = cmd_it != msg->end() && cmd_it->is_string() ? cmd_it->get<std::string>() : "";
  // Moved, not copied: the arguments may carry a whole attachment.
  Json args = Json::object();
  if (auto a = msg->find("args"); a != msg->end()) args = std::move(*a);
  msg.reset();

  auto pending = std::make_shared<Pending>(call);
  auto resolve = [pending, this](Json v) { answer_later(pending, Json{{"ok", true}, {"value", std::move(v)}}, this); };
  auto reject = [pending, this](std::string e) { answer_later(pending, Json{{"ok", false}, {"error", std::move(e)}}, this); };

  if (call->twice) {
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
      if (!command_handler || !command_handler(app, name, std::move(args), resolve, reject))
        reject(manifest::command_not_found_text(name));
      return;
  }
}

}  // namespace mc::shell
