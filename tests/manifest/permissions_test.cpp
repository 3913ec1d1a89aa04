#include <gtest/gtest.h>

#include <set>

#include "manifest/app_context.hpp"

namespace mc::manifest {
namespace {

class PermissionTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { table_ = new CommandPermissions(build_command_permissions()); }
  static void TearDownTestSuite() { delete table_; }
  static const CommandPermissions& table() { return *table_; }
  static CommandPermissions* table_;
};
CommandPermissions* PermissionTable::table_ = nullptr;

TEST_F(PermissionTable, Counts) {
  const auto& t = table();
  EXPECT_EQ(t.manifests.size(), 11u);
  std::size_t commands = 0, entries = 0;
  for (const auto& [ns, m] : t.manifests) {
    commands += m.commands.size();
    entries += m.entries.size();
    EXPECT_EQ(m.entries.size(), 2 * m.commands.size()) << ns;
    EXPECT_EQ(std::set<std::string>(m.commands.begin(), m.commands.end()).size(),
              m.commands.size())
        << ns;
  }
  EXPECT_EQ(commands, 182u);
  EXPECT_EQ(entries, 364u);
  EXPECT_EQ(t.allowed.size(), 111u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_TRUE(t.global_scopes.empty());
  EXPECT_FALSE(t.has_app_manifest);
  for (const auto& [key, grants] : t.allowed) {
    ASSERT_EQ(grants.size(), 1u) << key;
    const CommandGrant& g = grants[0];
    ASSERT_EQ(g.windows.size(), 2u);
    EXPECT_EQ(g.windows[0].text(), "indicator");
    EXPECT_EQ(g.windows[1].text(), "main");
    EXPECT_TRUE(g.webviews.empty());
    EXPECT_TRUE(g.local_origin);
    EXPECT_FALSE(g.scope.has_value());
  }
}

TEST_F(PermissionTable, PerNamespaceCounts) {
  struct Case {
    const char* ns;
    std::size_t commands, defaults, granted;
  };
  const Case cases[] = {
      {"core", 0, 9, 0},         {"core:app", 16, 8, 8},     {"core:event", 4, 4, 4},
      {"core:image", 5, 5, 5},   {"core:menu", 22, 22, 22},  {"core:path", 8, 8, 8},
      {"core:resources", 1, 1, 1}, {"core:tray", 12, 12, 12}, {"core:webview", 18, 4, 4},
      {"core:window", 79, 28, 30}, {"notification", 17, 17, 17},
  };
  for (const auto& c : cases) {
    const auto& m = table().manifests.at(c.ns);
    EXPECT_EQ(m.commands.size(), c.commands) << c.ns;
    EXPECT_EQ(m.default_set.size(), c.defaults) << c.ns;
    std::size_t granted = 0;
    for (const auto& cmd : m.commands)
      if (table().allowed.count(command_key(c.ns, cmd))) ++granted;
    EXPECT_EQ(granted, c.granted) << c.ns;
  }
  const auto& win = table().manifests.at("core:window");
  EXPECT_TRUE(win.entries.count("allow-set-icon"));
  EXPECT_EQ(win.entries.at("allow-set-icon").allow, std::vector<std::string>{"set_icon"});
  EXPECT_EQ(win.entries.at("deny-set-icon").deny, std::vector<std::string>{"set_icon"});
}

TEST_F(PermissionTable, CheckAnswers) {
  using K = CallDecision::Kind;
  struct Case {
    const char* name;
    const char* window;
    bool local;
    K kind;
    const char* refusal;
  };
  const Case cases[] = {
      {"plugin:event|listen", "main", true, K::BuiltIn, ""},
      {"plugin:event|listen", "indicator", true, K::BuiltIn, ""},
      {"plugin:event|unlisten", "main", true, K::BuiltIn, ""},
      {"plugin:event|unlisten", "indicator", true, K::BuiltIn, ""},
      {"plugin:window|show", "main", true, K::BuiltIn, ""},
      {"plugin:window|hide", "indicator", true, K::BuiltIn, ""},
      {"plugin:notification|notify", "main", true, K::BuiltIn, ""},
      {"plugin:window|close", "main", true, K::Refused,
       "Command plugin:window|close not allowed by ACL"},
      {"plugin:window|close", "indicator", true, K::Refused,
       "Command plugin:window|close not allowed by ACL"},
      {"plugin:webview|create_webview_window", "main", true, K::Refused,
       "Command plugin:webview|create_webview_window not allowed by ACL"},
      {"plugin:nosuch|thing", "main", true, K::Refused,
       "Command plugin:nosuch|thing not allowed by ACL"},
      {"plugin:event", "main", true, K::Refused, "Command plugin:event not allowed by ACL"},
      {"plugin:event|listen", "settings", true, K::Refused,
       "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", "mainx", true, K::Refused,
       "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", "main", false, K::Refused,
       "Command plugin:event|listen not allowed by ACL"},
      {"get_state", "main", true, K::Program, ""},
      {"get_state", "indicator", true, K::Program, ""},
      {"get_statee", "main", true, K::Program, ""},  // the router then answers not found
  };
  for (const auto& c : cases) {
    CallDecision d = check_call(table(), c.name, CallSource{c.window, c.window, c.local});
    EXPECT_EQ(d.kind, c.kind) << c.name << " from " << c.window;
    EXPECT_EQ(d.refusal, c.refusal) << c.name << " from " << c.window;
  }
  CallDecision d = check_call(table(), "plugin:window|is_visible", CallSource{"main", "main", true});
  EXPECT_EQ(d.plugin, "window");
  EXPECT_EQ(d.command, "is_visible");
  EXPECT_EQ(command_not_found_text("get_statee"), "Command get_statee not found");
}

TEST(GlobPattern, MatchesAndCompiles) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},        {"main", "mai", false},      {"main", "main2", false},
      {"*", "", true},               {"m*n", "main", true},       {"m?in", "main", true},
      {"m[a-c]in", "main", true},    {"m[!a]in", "main", false},  {"*dow", "window", true},
      {"\\*", "*", true},            {"\\*", "x", false},         {"a*b*c", "abxbc", true},
  };
  for (const auto& c : cases) {
    auto g = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  EXPECT_FALSE(GlobPattern::compile("ma[in"));
  EXPECT_FALSE(GlobPattern::compile("main\\"));
}

}  // namespace
}  // namespace mc::manifest
