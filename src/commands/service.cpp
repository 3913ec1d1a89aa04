// The commands that talk to the service over HTTP(S): pairing, sharing a login and
// the chat and tasks proxy. The state lock is held only to copy the server address
// and the token, and (pairing) to store the answer; never across a request.
#include "commands/api_path.hpp"
#include "commands/args.hpp"
#include "commands/device.hpp"
#include "commands/handlers.hpp"
#include "commands/http_client.hpp"

namespace mc::commands {
namespace {

// The word "Device", a blank, then the token: token "abc" gives "Device abc".
std::string authorization_value(const std::string& token) { return "Device " + token; }

// Copied out under the state lock so that the request can run after the lock is released.
struct Credentials {
  std::string server;
  std::string token;
};

// The server address and the token, or none when the computer is not paired.
boost::asio::awaitable<std::optional<Credentials>> credentials(const state::SharedState& state) {
  auto guard = co_await state.lock();
  // An unset token means not paired; a token that is set but empty still passes as paired.
  if (!guard->config.token) co_return std::nullopt;
  co_return Credentials{guard->config.server, *guard->config.token};
}

}  // namespace

boost::asio::awaitable<Outcome> pair(CommandContext ctx, Json args) {
  const std::string code = CallArgs("pair", args).required_text("code");

  std::string server;
  {
    auto guard = co_await ctx.state.lock();
    server = guard->config.server;
  }

  HttpRequest request;
  request.method = "POST";
  request.url = server + "/api/pair";
  // The host name is read afresh on each pairing: host "desk" on a platform name whose first word
  // is "Linux" gives "desk (Linux)".
  request.json_body = to_text(pair_request_body(code, device_name(host_name())));
  HttpOutcome outcome = co_await send_request(std::move(request));
  if (!outcome) co_return outcome.error();
  HttpResponse& response = *outcome;

  // The body is decoded before the status is checked, so a failed answer without JSON reports the
  // decoding error rather than "Pairing failed".
  auto body = read_json_body(response.body);
  if (!body) co_return body.error();
  const Json& answer = *body;
  if (!response.success()) {
    co_return Failure{service_error_text(answer).value_or("Pairing failed")};
  }

  // The page gets "org" as whatever JSON value the answer holds, null when absent, while the
  // stored org goes through get_text.
  const Json* org_value = get_any(answer, "org");
  Json result = Json::object();
  result["org"] = org_value ? *org_value : Json(nullptr);

  {
    auto guard = co_await ctx.state.lock();
    guard->config.token = get_text(answer, "token");
    guard->config.org = get_text(answer, "org");
    // On a failed save the new token stays in memory, but nothing is published and the relay is
    // not woken.
    if (Status saved = store::save_config(guard->config); !saved) co_return saved.error();
    state::publish_state(*ctx.app, *guard);
  }
  // Woken only after the guard's block has closed, so the relay does not wait on the lock.
  wake_relay();
  co_return result;
}

boost::asio::awaitable<Outcome> share_login(CommandContext ctx, Json args) {
  Json item = CallArgs("share_login", args).required_json("item");

  auto creds = co_await credentials(ctx.state);
  if (!creds) co_return Failure{"Not connected"};

  HttpRequest request;
  request.method = "POST";
  request.url = creds->server + "/api/device/vault";
  request.authorization = authorization_value(creds->token);
  request.json_body = to_text(item);
  HttpOutcome outcome = co_await send_request(std::move(request));
  if (!outcome) co_return outcome.error();
  HttpResponse& response = *outcome;
  // Any 2xx status is success whatever the body holds; the body is read only to explain a failure.
  if (response.success()) co_return Json(nullptr);

  auto body = read_json_body(response.body);
  std::optional<std::string> text;
  // A failure body that is not JSON, or has no "error" text, falls back to the generic message
  // rather than a decoding error.
  if (body) text = service_error_text(*body);
  co_return Failure{text.value_or("Couldn't share it")};
}

boost::asio::awaitable<Outcome> chat_api(CommandContext ctx, Json args) {
  const CallArgs call("chat_api", args);
  const std::string path = call.required_text("path");
  std::optional<Json> payload = call.optional_json("body");

  // The path is checked before the credentials, so a rejected path fails even when the computer is
  // not paired.
  if (!is_allowed_api_path(path)) co_return Failure{"bad path"};

  auto creds = co_await credentials(ctx.state);
  if (!creds) co_return Failure{"Not connected"};

  HttpRequest request;
  request.url = creds->server + path;
  request.authorization = authorization_value(creds->token);
  // Only the presence of "body" chooses POST; without it a GET is sent with no content.
  if (payload) {
    request.method = "POST";
    request.json_body = to_text(*payload);
  } else {
    request.method = "GET";
  }
  HttpOutcome outcome = co_await send_request(std::move(request));
  if (!outcome) co_return outcome.error();
  HttpResponse& response = *outcome;

  auto body = read_json_body(response.body);
  if (!body) co_return body.error();
  Json& answer = *body;
  if (!response.success()) {
    co_return Failure{service_error_text(answer).value_or("Something went wrong")};
  }
  // A 2xx answer's JSON goes to the page unchanged.
  co_return std::move(answer);
}

}  // namespace mc::commands
