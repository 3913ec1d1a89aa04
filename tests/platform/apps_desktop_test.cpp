// Applications people keep in front, read and driven through the action set on the
// test desktop: a browser with a tab behind the one in front, and a word processor
// with its menus closed. Each runs in a process of its own (one application start,
// several checks). Needs the test desktop (scripts/with-desktop); skips without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/desktop_apps.hpp"

namespace {

using namespace std::chrono_literals;
using namespace mc::test;
using mc::Json;
namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const std::string& what)
      : path_(fs::temp_directory_path() / ("mc-" + what + "-" + std::to_string(getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name) << text; }

 private:
  fs::path path_;
};

long long snapshot_ms(Json* out = nullptr) {
  auto start = std::chrono::steady_clock::now();
  auto r = run(Json{{"type", "snapshot"}});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (out) *out = mc::test::value_or_null(r);
  return ms;
}

std::string center_click_error(const Json& element) {
  auto r = run(Json{{"type", "click"}, {"target", {{"ref", element["ref"]}}}});
  return mc::test::failure_text(r);
}

bool has_value_containing(const Json& snap, const std::string& text) {
  if (!snap.contains("elements") || !snap["elements"].is_array()) return false;
  for (const Json& e : snap["elements"])
    if (e.value("value", "").find(text) != std::string::npos) return true;
  return false;
}

using AppsDesktopTest = DesktopAppTest;

// The page behind is a tab the person opened first; its content is offered by
// nothing, while the form in front is filled and sent by reference. The page it
// sends to stays empty: only the first snapshot waits for it.
TEST_F(AppsDesktopTest, BrowserTabBehindIsLeftOutAndTheFrontFormIsSent) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  connect();
  TempDir dir("firefox");
  dir.write("stock.html",
            "<!doctype html><html><head><title>Stock list</title></head><body><h1>Stock behind</h1>"
            "<button>Hidden action</button> <a href=\"form.html\" target=\"_blank\">Open order form</a></body></html>");
  dir.write("form.html",
            "<!doctype html><html><head><title>Order form</title></head><body><h1>Place an order</h1>"
            "<form action=\"sent.html\"><label for=item>Item</label> <input id=item name=item type=text>"
            "<button type=submit>Send order</button></form></body></html>");
  dir.write("sent.html",
            "<!doctype html><html><head><title>Sent</title><script>document.title = 'Sent: ' + "
            "new URLSearchParams(location.search).get('item')</script></head><body></body></html>");
  fs::create_directories(dir.path() / "profile");
  // A private profile that opens no pages of its own, asks nothing and reaches no
  // network (names are not looked up; what it would fetch goes to a closed port).
  dir.write("profile/user.js",
            "user_pref(\"network.dns.disabled\", true);\n"
            "user_pref(\"network.proxy.type\", 1);\n"
            "user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
            "user_pref(\"network.proxy.http_port\", 9);\n"
            "user_pref(\"network.proxy.ssl\", \"127.0.0.1\");\n"
            "user_pref(\"network.proxy.ssl_port\", 9);\n"
            "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
            "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
            "user_pref(\"startup.homepage_welcome_url\", \"\");\n"
            "user_pref(\"datareporting.policy.firstRunURL\", \"\");\n"
            "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
            "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
            "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
            "user_pref(\"app.update.auto\", false);\n");
  Child browser({"/usr/bin/firefox-esr", "--no-remote", "--profile", (dir.path() / "profile").string(),
                 "file://" + (dir.path() / "stock.html").string()});
  std::uint32_t window = wait_window(*x_, [](const std::string& t) { return t.rfind("Stock list", 0) == 0; }, 60000ms);
  ASSERT_NE(window, 0u) << "the browser window did not appear";
  ASSERT_TRUE(bring_to_front(*x_, window)) << "the browser is not the focused application";

  // The window settles (placed, sized, laid out) before the link's box is aimed at.
  Json last_box;
  Json snap = snapshot_until(
      [&](const Json& s) {
        Json box = find_element(s, "link", "Open order form").value("box", Json());
        // Firefox gives -1 for every coordinate until it has laid the page out.
        bool settled = box.is_array() && box[2].is_number() && box[2].get<double>() > 0 && box == last_box;
        last_box = box;
        return settled;
      },
      30000ms);
  Json link = find_element(snap, "link", "Open order form");
  ASSERT_TRUE(link.is_object()) << snap.dump();
  ASSERT_EQ(center_click_error(link), "");
  std::string title = wait_title(*x_, window, "Order form");
  ASSERT_EQ(title.rfind("Order form", 0), 0u) << title << "; the link: " << link.dump();

  // Right after the switch the browser may still call the page behind showing, for
  // a moment; once it has caught up, it stays left out.
  auto from_behind = [](const Json& s) {
    static const std::set<std::string> behind{"Stock list", "Stock behind", "Hidden action", "Open order form"};
    std::vector<Json> found;
    for (const Json& e : s.value("elements", Json::array()))
      if (e["role"] != "page tab" && behind.count(e.value("name", ""))) found.push_back(e);  // tabs are on the screen
    return found;
  };
  auto front_form = [](const Json& s) {
    return find_element(s, "entry", "Item").is_object() && find_element(s, "push button", "Send order").is_object();
  };
  snapshot_until([&](const Json& s) { return front_form(s) && from_behind(s).empty(); }, 20000ms);
  snap = mc::test::value_or_null(run(Json{{"type", "snapshot"}}));
  ASSERT_TRUE(front_form(snap)) << snap.dump();
  for (const Json& e : from_behind(snap)) ADD_FAILURE() << "from the tab behind: " << e.dump();
  Json field = find_element(snap, "entry", "Item");
  Json button = find_element(snap, "push button", "Send order");

  auto typed = run(Json{{"type", "type"}, {"target", {{"ref", field["ref"]}}}, {"text", "Blue mug"}});
  ASSERT_TRUE(typed.ok()) << typed.error().message;
  ASSERT_EQ(center_click_error(button), "");
  title = wait_title(*x_, window, "Sent: Blue mug");
  ASSERT_EQ(title.rfind("Sent: Blue mug", 0), 0u) << title;

  // The page that answers has nothing in it.
  Json empty;
  long long first = snapshot_ms(&empty);
  long long again = snapshot_ms();
  ASSERT_TRUE(empty.is_object() && empty["error"].is_null()) << empty.dump();
  EXPECT_GE(first, 1500) << "the empty page was not waited for: not the case this checks";
  EXPECT_LT(again, 1000) << "waited again for a page already seen empty";
}

// The menus are closed: their items are offered by nothing, while the toolbars'
// buttons and the document are, and what is typed into the document is read back.
TEST_F(AppsDesktopTest, WordProcessorOffersItsToolbarsAndDocumentNotItsClosedMenus) {
  if (access("/usr/bin/soffice", X_OK) != 0) GTEST_SKIP() << "libreoffice-writer is not installed";
  if (access("/usr/lib/libreoffice/program/libvclplug_gtk3lo.so", R_OK) != 0)
    GTEST_SKIP() << "libreoffice-gtk3 is not installed";
  connect();
  TempDir dir("writer");
  Child writer({"/usr/bin/soffice", "--writer", "--norestore", "--nologo", "--nolockcheck",
                "-env:UserInstallation=file://" + (dir.path() / "profile").string()},
               {"SAL_USE_VCLPLUGIN=gtk3"});
  std::uint32_t window = wait_window(
      *x_, [](const std::string& t) { return t.find("LibreOffice Writer") != std::string::npos; }, 90000ms);
  ASSERT_NE(window, 0u) << "the Writer window did not appear";
  ASSERT_TRUE(bring_to_front(*x_, window)) << "Writer is not the focused application";

  Json snap = snapshot_until(
      [](const Json& s) {
        for (const Json& e : s.value("elements", Json::array()))
          if (e["role"] == "document text") return true;
        return false;
      },
      30000ms);
  Json document;
  int menu_items = 0;
  std::set<std::string> names;
  for (const Json& e : snap.value("elements", Json::array())) {
    if (e["role"] == "document text") document = e;
    std::string role = e["role"];
    if (role.find("menu item") != std::string::npos) ++menu_items;
    names.insert(e.value("name", ""));
  }
  ASSERT_TRUE(document.is_object()) << snap.dump();
  EXPECT_EQ(menu_items, 0) << snap.dump();
  for (const char* name : {"Bold", "Italic", "Save", "Undo"}) EXPECT_TRUE(names.count(name)) << name;

  ASSERT_EQ(center_click_error(document), "");
  auto typed = run(Json{{"type", "type"}, {"target", {{"ref", document["ref"]}}}, {"text", "Quarterly figures"}});
  ASSERT_TRUE(typed.ok()) << typed.error().message;
  Json after = snapshot_until([](const Json& s) { return has_value_containing(s, "Quarterly figures"); }, 10000ms);
  EXPECT_TRUE(has_value_containing(after, "Quarterly figures")) << after.dump();

  long long ms = snapshot_ms();
  EXPECT_LT(ms, 3000) << "a snapshot of Writer took " << ms << " ms";
}

}  // namespace
