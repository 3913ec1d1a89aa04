/*
 * Checks the page shell's pieces against fixed tables of cases: serve_asset answering requests
 * from an AssetTable with a content type and, for pages, a Content-Security-Policy carrying a
 * fresh nonce; policy_header merging hashes and a nonce into a given policy; path_command's path
 * operations; and the state patches handed to pages. The StatePatch tests run split_state,
 * state_patch and state_script step by step. Each step passes the previous StateParts and a
 * StateShown that remembers what a page was last given, so every expected patch depends on the
 * steps before it.
 */
#include <gtest/gtest.h>

#include <set>

#include "manifest/app_context.hpp"
#include "shell/asset_server.hpp"
#include "shell/path_commands.hpp"
#include "shell/state_parts.hpp"

namespace mc::shell {
namespace {

// Returns the value of the first header whose name matches exactly, case included; an absent
// header gives an empty string, which the policy check below reads as not sent.
std::string header(const AssetResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

// Holds two pages, two scripts, a stylesheet, an image and a font; the global script hashes are
// taken from the two scripts' exact texts, and the main page gets an empty list of inline script
// hashes, so its policy can carry only the global ones.
manifest::AssetTable sample_table() {
  manifest::AssetTable t;
  t.add_plain("/index.html", "<!doctype html><title>main</title>");
  t.add_plain("/indicator.html", "<!doctype html><title>ind</title>");
  t.add_plain("/app.js", "console.log(1);");
  t.add_plain("/indicator.js", "console.log(2);");
  t.add_plain("/style.css", "body{}");
  t.add_plain("/marrowick-mark.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  t.add_plain("/Archivo-VF.subset.woff2", "wOF2");
  t.global_script_hashes = {manifest::script_hash("console.log(1);"), manifest::script_hash("console.log(2);")};
  t.inline_script_hashes["/index.html"] = {};
  return t;
}

TEST(AssetServer, AnswersByLookupOrderWithContentTypes) {
  manifest::AssetTable t = sample_table();
  struct Case {
    const char* request;
    const char* path;
    const char* type;
  };
  // The root and the empty request both give the main page, a name without extension gets .html
  // added, and an unknown path falls back to the main page with status 200 rather than a 404.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/indicator", "/indicator.html", "text/html"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/style.css", "/style.css", "text/css"},
      {"/marrowick-mark.svg", "/marrowick-mark.svg", "image/svg+xml"},
      {"/Archivo-VF.subset.woff2", "/Archivo-VF.subset.woff2", "font/woff2"},
      {"/missing/page", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    AssetResponse r = serve_asset(t, manifest::CONTENT_SECURITY_POLICY, c.request);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.path, c.path) << c.request;
    EXPECT_EQ(r.content_type, c.type) << c.request;
    EXPECT_EQ(r.body, *t.get(c.path)) << c.request;
    bool html = std::string(c.type) == "text/html";
    // Only HTML answers carry a policy header; for the script, style, image and font answers it
    // must be empty.
    EXPECT_EQ(header(r, "Content-Security-Policy").empty(), !html) << c.request;
  }
  // An empty table has no page to fall back to, so this miss is answered with 404.
  EXPECT_EQ(serve_asset(manifest::AssetTable{}, manifest::CONTENT_SECURITY_POLICY, "/x").status, 404);
}

TEST(AssetServer, PolicyCarriesBothHashesAndAFreshNonce) {
  manifest::AssetTable t = sample_table();
  std::set<std::string> nonces;
  // Five requests for the same page must give five different nonces, which the set counts at the
  // end.
  for (int i = 0; i < 5; ++i) {
    AssetResponse r = serve_asset(t, manifest::CONTENT_SECURITY_POLICY, "/index.html");
    std::string csp = header(r, "Content-Security-Policy");
    EXPECT_TRUE(csp.starts_with(
        "default-src 'self'; style-src 'self' 'nonce-"))
        << csp;
    // The script directive must list both global hashes in table order and then the nonce; the
    // nonce is cut out as the text after this prefix up to the next quote, and must be 24
    // characters.
    std::string script = "script-src 'self' " + t.global_script_hashes[0] + " " +
                         t.global_script_hashes[1] + " 'nonce-";
    auto at = csp.find(script);
    ASSERT_NE(at, std::string::npos) << csp;
    EXPECT_NE(csp.find("font-src 'self'"), std::string::npos);
    EXPECT_NE(csp.find("img-src 'self'"), std::string::npos);
    std::string nonce = csp.substr(at + script.size());
    nonce = nonce.substr(0, nonce.find('\''));
    EXPECT_EQ(nonce.size(), 24u);
    // The same nonce serves the injected styles.
    EXPECT_NE(csp.find("style-src 'self' 'nonce-" + nonce + "'"), std::string::npos);
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 5u);
}

TEST(AssetServer, PolicyHeaderMerging) {
  struct Case {
    const char* policy;
    const char* want;
  };
  // Traced on the second case: an existing script-src keeps its own source and gets the hash and
  // 'nonce-N' appended, style-src gets 'nonce-N' appended, and nothing is added; a policy lacking
  // either directive has it appended after its own directives, starting with 'self'.
  const Case cases[] = {
      {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-A' 'nonce-N'; style-src 'self' 'nonce-N'"},
      {"script-src 'none'; style-src 'self'",
       "script-src 'none' 'sha256-A' 'nonce-N'; style-src 'self' 'nonce-N'"},
      {"img-src 'self'", "img-src 'self'; script-src 'self' 'sha256-A' 'nonce-N'; style-src 'self' 'nonce-N'"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_header(c.policy, {"'sha256-A'"}, "N"), c.want) << c.policy;
}

TEST(PathCommands, Answers) {
  struct Case {
    const char* command;
    Json args;
    Json want;
  };
  // extname gives the last extension without its dot, gz for c.tar.gz; basename ignores a trailing
  // slash and, given ext, strips that suffix; join applies .. after joining, and resolve starts
  // over at each absolute element.
  const Case cases[] = {
      {"basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"dirname", {{"path", "c.txt"}}, "."},
      {"extname", {{"path", "/a/b/c.tar.gz"}}, "gz"},
      {"is_absolute", {{"path", "/x"}}, true},
      {"is_absolute", {{"path", "x/y"}}, false},
      {"normalize", {{"path", "/a/./b/../c/"}}, "/a/c"},
      {"join", {{"paths", {"/a", "b", "../c"}}}, "/a/c"},
      {"resolve", {{"paths", {"/a", "b", "/c"}}}, "/c"},
  };
  for (const auto& c : cases) {
    // The last argument is the application id, which only shapes the resolve_directory answer
    // below.
    Result<Json> a = path_command(c.command, c.args, "com.marrowick.connect");
    ASSERT_TRUE(a) << c.command << " " << c.args.dump();
    EXPECT_EQ(a.value(), c.want) << c.command << " " << c.args.dump();
  }
  // A refusal is any result that is not ok, whatever its error.
  auto refused = [](const char* cmd, Json args) {
    return !path_command(cmd, args, "id").ok();
  };
  EXPECT_TRUE(refused("basename", Json::object()));
  // A path without an extension is refused rather than answered with an empty text.
  EXPECT_TRUE(refused("extname", {{"path", "/a/b"}}));
  // Every element of paths must be a string; one number refuses the whole join.
  EXPECT_TRUE(refused("join", {{"paths", {"a", 1}}}));
  EXPECT_TRUE(refused("resolve_directory", {{"directory", "nowhere"}}));
  Result<Json> cfg = path_command("resolve_directory", {{"directory", "appConfig"}, {"path", "x.json"}}, "id");
  ASSERT_TRUE(cfg);
  // The appConfig folder ends in a folder named by the application id, with the requested path
  // joined under it.
  EXPECT_TRUE(cfg.value().get<std::string>().ends_with("/id/x.json"));
}

}  // namespace
}  // namespace mc::shell

// ---- state handed to a page by its changed members ----

namespace mc::shell {
namespace {

TEST(StatePatch, PageGetsOnlyWhatChangedSinceItsLastState) {
  struct Step {
    const char* state;
    const char* patch;
  };
  // Traced in order: the first state sends every member; the same state again sends nothing; a
  // changed session or a reordered inbox sends only that member; a dropped member is sent as null;
  // a state that is not an object nulls each member the page still holds, leaving out paired,
  // already nulled; and a member that reappears is sent anew.
  const Step steps[] = {
      {R"({"inbox":[1,2],"paired":true,"session":null})", R"({"inbox":[1,2],"paired":true,"session":null})"},
      {R"({"inbox":[1,2],"paired":true,"session":null})", ""},
      {R"({"inbox":[1,2],"paired":true,"session":{"id":"s"}})", R"({"session":{"id":"s"}})"},
      {R"({"inbox":[2,1],"paired":true,"session":{"id":"s"}})", R"({"inbox":[2,1]})"},
      {R"({"inbox":[2,1],"session":{"id":"s"}})", R"({"paired":null})"},
      {R"([1,2])", R"({"inbox":null,"session":null})"},
      {R"({"paired":false})", R"({"paired":false})"},
  };
  const std::string head = "window.__marrowickDispatch && window.__marrowickDispatch(\"state\",";
  // Two separate records of what was shown, so the patch text and the script each start from the
  // same history.
  StateShown shown, script_shown;
  std::shared_ptr<const StateParts> earlier;
  for (const auto& s : steps) {
    // Passing the previous parts lets unchanged members reuse their earlier script; the first step
    // passes null.
    auto parts = split_state(Json::parse(s.state), earlier.get());
    std::string patch = state_patch(*parts, shown);
    EXPECT_EQ(patch, s.patch) << s.state;
    if (!patch.empty()) EXPECT_NO_THROW((void)Json::parse(patch));
    // The page script dispatches that same patch.
    auto script = state_script(*parts, script_shown);
    // state_script gives nothing when there is no patch, and otherwise wraps the same patch text
    // in a guarded call to the page's dispatch function.
    EXPECT_EQ(script ? *script : "", patch.empty() ? "" : head + patch + ");") << s.state;
    earlier = parts;
  }
  // A page loaded again has nothing: it is handed every member.
  shown.clear();
  // With shown cleared the page counts as freshly loaded, so even a state equal to the last gets
  // every member.
  EXPECT_EQ(state_patch(*split_state(Json::parse(R"({"paired":false})")), shown), R"({"paired":false})");
}

// A member as it was shares its script with the state before (a large inbox is then
// held once however many publications wait), and anything else is dumped anew.
TEST(StatePatch, AMemberAsItWasSharesItsScript) {
  struct Case {
    const char* name;
    Json before, after;
    bool shared;
  };
  // Sharing follows the dumped text: 1 and 1.0 dump differently and are not shared, while two
  // different invalid bytes become the same replacement and are shared, as is the valid text that
  // this replacement produces.
  const Case cases[] = {
      {"same", Json::parse("[1,2]"), Json::parse("[1,2]"), true},
      {"longer, same start", Json::parse("[1,2]"), Json::parse("[1,2,3]"), false},
      {"shorter", Json::parse("[1,2,3]"), Json::parse("[1,2]"), false},
      {"its start only", 12, 1, false},
      {"more after its end", 1, 12, false},
      {"other text", "x", "y", false},
      {"integer and float", 1, 1.0, false},
      {"same invalid UTF-8", std::string("a\xff"), std::string("a\xff"), true},
      {"other invalid byte, same replacement", std::string("a\xff"), std::string("a\xfe"), true},
      {"same replacement, valid now", std::string("a\xff"), "a\xef\xbf\xbd", true},
  };
  for (const auto& c : cases) {
    auto before = split_state(Json{{"m", c.before}});
    auto after = split_state(Json{{"m", c.after}}, before.get());
    // Comparing script with == checks that the held script is shared, not only equal; the hash
    // follows the same rule.
    EXPECT_EQ(after->front().script == before->front().script, c.shared) << c.name;
    // The member's text is the compact dump with invalid UTF-8 replaced, so dumping never throws
    // on bad bytes.
    EXPECT_EQ(after->front().text, c.after.dump(-1, ' ', false, Json::error_handler_t::replace)) << c.name;
    EXPECT_EQ(after->front().hash == before->front().hash, c.shared) << c.name;
    // A page that needs only this member is handed its script as it stands.
    StateShown shown;
    // A fresh StateShown has seen nothing, so the script handed over is exactly the member's
    // stored one.
    EXPECT_EQ(state_script(*after, shown), after->front().script) << c.name;
  }
}

}  // namespace
}  // namespace mc::shell
