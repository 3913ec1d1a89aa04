/*
 * Tests the settings store's load_config and save_config against a private HOME, with an in-memory
 * credential store installed per fixture so token reads, writes and deletes are logged and can be
 * refused or made unreadable. Loading is strict, and any fault gives the built-in defaults as a
 * whole; saving writes a fixed layout, keeps the token in the credential store and null in the
 * file, and removes abandoned temporaries. Most cases check which ownership, mode, ACL, link, size
 * and swap faults refuse a folder or file, and whether the stored token and an existing file are
 * then left alone.
 */
#include "store/config.hpp"

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "store/config_path.hpp"
#include "store/credentials.hpp"
#include "store/user_group.hpp"
#include "support/memory_credentials.hpp"
#include "support/temp_env.hpp"

// The error that the sync of a folder gives, when a test sets one. This program's
// fsync comes before the C library's, for the store's calls too.
static std::atomic<int> folder_sync_error{0};

// Replaces the C library's fsync for the whole test binary: on a folder, while folder_sync_error
// is set, it fails with that error; anything else goes straight to the system call, since calling
// fsync here would call this function again.
extern "C" int fsync(int fd) {
  struct stat st {};
  if (const int err = folder_sync_error.load(); err != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = err;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace mc::store {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Gives only the permission bits; if stat fails the zeroed struct gives 0, which no expected mode
// matches.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A user other than the one running the test, for ACL entries.
std::string other_user() { return ::geteuid() == 65534 ? "root" : "nobody"; }

// Gives `p` the access ACL written as setfacl writes it ("u::rwx,u:OTHER:rwx,..."),
// with OTHER in it as other_user().
void set_acl(const fs::path& p, std::string text) {
  // Every OTHER is replaced before parsing; an ASSERT in a void helper returns from it early, so
  // an unparsable text sets nothing.
  for (std::size_t at; (at = text.find("OTHER")) != std::string::npos;) text.replace(at, 5, other_user());
  acl_t acl = ::acl_from_text(text.c_str());
  ASSERT_NE(acl, nullptr) << text;
  EXPECT_EQ(::acl_set_file(p.c_str(), ACL_TYPE_ACCESS, acl), 0) << text;
  ::acl_free(acl);
}

// Whether `p` carries ACL entries besides its mode.
bool has_extended_acl(const fs::path& p) {
  acl_t acl = ::acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
  if (!acl) return false;
  acl_entry_t e;
  int entries = 0;
  for (int r = ::acl_get_entry(acl, ACL_FIRST_ENTRY, &e); r == 1; r = ::acl_get_entry(acl, ACL_NEXT_ENTRY, &e))
    ++entries;
  ::acl_free(acl);
  // A minimal access ACL has three entries, owner, group and others, mirroring the mode; a named
  // entry brings a mask too, giving more than three.
  return entries > 3;
}

// A private HOME with the settings under HOME/.config, and an in-memory credential store.
class ConfigStore : public ::testing::Test {
 protected:
  // Unsetting XDG_CONFIG_HOME and MARROWICK_SERVER makes the path HOME/.config/... and the
  // defaults use the built-in server; the in-memory store replaces the real one until TearDown.
  void SetUp() override {
    env.set("HOME", home.str());
    env.unset("XDG_CONFIG_HOME");
    env.unset("MARROWICK_SERVER");
    set_credential_store(creds);
  }
  void TearDown() override { set_credential_store(nullptr); }

  fs::path settings() const { return home.path() / ".config" / "marrowick-connect" / "config.json"; }
  fs::path folder() const { return settings().parent_path(); }
  // The settings folder as the program makes it, whatever the umask.
  void make_folder() const {
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms::owner_all);
  }
  // Writes the text as the settings file in a 0700 folder and loads it, so each case reads only
  // its own text.
  Config load_text(const std::string& text) {
    make_folder();
    write_file(settings(), text);
    return load_config(settings().string());
  }

  test::TempDir home;
  test::EnvGuard env;
  std::shared_ptr<test::MemoryCredentials> creds = std::make_shared<test::MemoryCredentials>();
};

// Builds an expected Config; the switches default to all on, as the saved layout for make("s")
// shows.
Config make(std::string server, std::optional<std::string> token = {}, std::optional<std::string> org = {},
            Switches sw = {}) {
  return Config{std::move(server), std::move(token), std::move(org), sw};
}

TEST_F(ConfigStore, ReadsFilesByTheRules) {
  const std::string S = "https://example.test";
  const Config defaults = make(DEFAULT_SERVER);
  struct Case {
    const char* name;
    std::string text;
    Config expected;
  };
  // Accepted: an object with a server and optional token, org and switches, or an array of three
  // or four in that order; extra keys and trailing white space are allowed. Anything else gives
  // the defaults whole, including a duplicate key at any depth, a byte-order mark, a comment,
  // trailing text, invalid UTF-8 even in an ignored key, and switches missing a key or holding a
  // non-boolean.
  const Case cases[] = {
      {"object, all keys",
       R"({"server":"https://example.test","token":null,"org":"Acme","switches":{"see":false,"help":true,"record":false}})",
       make(S, {}, "Acme", {false, true, false})},
      {"only the server", R"({"server":"https://example.test"})", make(S)},
      {"keys in another order, extra key",
       R"({"extra":[1,{"x":2}],"switches":{"record":true,"help":false,"see":true},"server":"https://example.test"})",
       make(S, {}, {}, {true, false, true})},
      {"array of three", R"(["https://example.test",null,null])", make(S)},
      {"array of four with switches array", R"(["https://example.test",null,"Org",[true,false,false]])",
       make(S, {}, "Org", {true, false, false})},
      {"array with a file token", R"(["https://example.test","tok",null])", make(S, "tok")},
      {"switches with an extra key", R"({"server":"https://example.test","switches":{"see":true,"help":true,"record":true,"x":1}})",
       make(S)},
      {"empty token counts as present", R"({"server":"https://example.test","token":""})", make(S, "")},
      {"file token read", R"({"server":"https://example.test","token":"old"})", make(S, "old")},
      {"white space after the value", "{\"server\":\"https://example.test\"}\n\t \r\n", make(S)},
      {"non-ASCII server", "{\"server\":\"https://b\xc3\xbcro.test\"}", make("https://b\xc3\xbcro.test")},
      // Failures give the defaults, as a whole.
      {"array of two", R"(["https://example.test",null])", defaults},
      {"array of five", R"(["https://example.test",null,null,[true,true,true],1])", defaults},
      {"array with a number token", R"(["https://example.test",1,null])", defaults},
      {"server twice", R"({"server":"https://example.test","server":"https://other.test"})", defaults},
      {"key twice in switches", R"({"server":"https://example.test","switches":{"see":true,"see":true,"help":true,"record":true}})",
       defaults},
      {"Server instead of server", R"({"Server":"https://example.test"})", defaults},
      {"byte-order mark", "\xef\xbb\xbf{\"server\":\"https://example.test\"}", defaults},
      {"text after the closing brace", R"({"server":"https://example.test"} x)", defaults},
      {"switches without help", R"({"server":"https://example.test","org":"A","switches":{"see":true,"record":true}})",
       defaults},
      {"switches array of two", R"({"server":"https://example.test","switches":[true,true]})", defaults},
      {"switches with a number", R"({"server":"https://example.test","switches":{"see":1,"help":true,"record":true}})",
       defaults},
      {"switches null", R"({"server":"https://example.test","switches":null})", defaults},
      {"server null", R"({"server":null})", defaults},
      {"no server", R"({"org":"A"})", defaults},
      {"token a number", R"({"server":"https://example.test","token":5})", defaults},
      {"org a boolean", R"({"server":"https://example.test","org":false})", defaults},
      {"invalid UTF-8 in a text", "{\"server\":\"https://example.test\",\"org\":\"\xff\"}", defaults},
      {"invalid UTF-8 in an ignored key", "{\"server\":\"https://example.test\",\"\xc3\":1}", defaults},
      {"a string", R"("https://example.test")", defaults},
      {"comment", "{\"server\":\"https://example.test\"} // note", defaults},
      {"empty file", "", defaults},
  };
  for (const auto& c : cases) EXPECT_EQ(load_text(c.text), c.expected) << c.name;
}

TEST_F(ConfigStore, MissingOrUnreadableFileGivesDefaults) {
  // No file at all gives the defaults.
  EXPECT_EQ(load_config(settings().string()), make(DEFAULT_SERVER));
  fs::create_directories(settings());  // a folder where the file should be
  // A folder where the file should be is read as no file.
  EXPECT_EQ(load_config(settings().string()), make(DEFAULT_SERVER));
  // MARROWICK_SERVER replaces the built-in server, even when empty, unless it is not valid UTF-8.
  env.set("MARROWICK_SERVER", "");
  EXPECT_EQ(load_config((home.path() / "none.json").string()), make(""));
  env.set("MARROWICK_SERVER", "http://localhost:9");
  EXPECT_EQ(default_config(), make("http://localhost:9"));
  env.set("MARROWICK_SERVER", "http://\xff");
  EXPECT_EQ(default_config(), make(DEFAULT_SERVER));
}

TEST_F(ConfigStore, BuiltInServer) {
  std::string s = DEFAULT_SERVER;
  EXPECT_EQ(s.size(), 29u);
  EXPECT_EQ(s.rfind("https://", 0), 0u);
  EXPECT_EQ(s.substr(s.size() - 8), "/account");
}

TEST_F(ConfigStore, TokenComesFromTheCredentialStoreFirst) {
  creds->set_token("stored");
  // A stored token wins over the file's and also fills a null one.
  EXPECT_EQ(load_text(R"({"server":"s","token":"old"})").token, "stored");
  EXPECT_EQ(load_text(R"({"server":"s","token":null})").token, "stored");
  // A file that fails to read gives no token, even with one in the store.
  EXPECT_EQ(load_text(R"({"server":"s","token":1})").token, std::nullopt);
}

TEST_F(ConfigStore, WritesTheExactLayout) {
  Config c = make("https://ex\"am\\ple/\xc3\xa9\x01\t", "secret-token", "Acme \xe2\x82\xac", {true, false, true});
  ASSERT_TRUE(save_config(c));
  // Two-space indent, keys in the order server, token, org, switches, the token always null in the
  // file, and no final newline.
  const std::string expected =
      "{\n"
      "  \"server\": \"https://ex\\\"am\\\\ple/\xc3\xa9\\u0001\\t\",\n"
      "  \"token\": null,\n"
      "  \"org\": \"Acme \xe2\x82\xac\",\n"
      "  \"switches\": {\n"
      "    \"see\": true,\n"
      "    \"help\": false,\n"
      "    \"record\": true\n"
      "  }\n"
      "}";
  EXPECT_EQ(read_file(settings()), expected);
  // The token goes to the credential store instead of the file.
  EXPECT_EQ(creds->token(), "secret-token");

  ASSERT_TRUE(save_config(make("s")));
  EXPECT_EQ(read_file(settings()),
            "{\n  \"server\": \"s\",\n  \"token\": null,\n  \"org\": null,\n  \"switches\": {\n"
            "    \"see\": true,\n    \"help\": true,\n    \"record\": true\n  }\n}");
  EXPECT_EQ(creds->token(), std::nullopt) << "no token: the item is deleted";
  EXPECT_EQ(creds->log().back(), "delete");
}

TEST_F(ConfigStore, SaveThenLoadRoundTrips) {
  const Config cases[] = {
      make("https://a.test", "t", "Org", {false, false, false}),
      make("", "", {}, {true, false, true}),
      make("https://a.test/x?y=\"z\"\n", {}, "\x7f\x1f"),
  };
  // An empty server and token, a query with quotes and a newline, and control bytes in org all
  // come back equal after a save.
  for (const auto& c : cases) {
    ASSERT_TRUE(save_config(c));
    EXPECT_EQ(load_config(settings().string()), c);
  }
}

TEST_F(ConfigStore, OldFileTokenMovesIntoTheStore) {
  // A token found in the file is loaded; the save moves it to the store and writes null, and the
  // next load still finds it there.
  Config c = load_text(R"({"server":"s","token":"from-file"})");
  EXPECT_EQ(c.token, "from-file");
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(creds->token(), "from-file");
  EXPECT_NE(read_file(settings()).find("\"token\": null,"), std::string::npos);
  EXPECT_EQ(load_config(settings().string()).token, "from-file");
}

TEST_F(ConfigStore, ModeIs0600AfterEverySave) {
  make_folder();
  write_file(settings(), "{}");
  ::chmod(settings().c_str(), 0644);
  // A looser mode on the existing file is not kept: each save sets 0600.
  ASSERT_TRUE(save_config(make("s")));
  EXPECT_EQ(mode_of(settings()), 0600u);
  ::chmod(settings().c_str(), 0666);
  ASSERT_TRUE(save_config(make("s")));
  EXPECT_EQ(mode_of(settings()), 0600u);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings().parent_path()), fs::directory_iterator()), 1);
}

// A save killed before its rename leaves its temporary file; the next save removes it,
// but not one that another running copy still holds locked while it writes, nor any
// file of the user's whose name only looks like one.
TEST_F(ConfigStore, SaveRemovesTemporariesOfSavesThatNeverFinished) {
  // Only names of config.json.tmp- followed by exactly eight letters or digits, not locked, are
  // removed; the InUse123 temporary matches but is flock-ed below, while the user files are too
  // short or long, hold a dot, end at the dash or carry another prefix.
  const fs::path folder = settings().parent_path();
  make_folder();
  write_file(folder / "config.json.tmp-Ab3dEf9h", R"({"server":"half)");
  write_file(folder / "config.json.tmp-InUse123", "{");
  const std::set<std::string> users = {
      "config.json.tmp-notes", "config.json.tmp-abcdefghi", "config.json.tmp-abc.efgh", "config.json.tmp-",
      "other.tmp-abcdefgh",
  };
  for (const auto& name : users) write_file(folder / name, "mine");
  int held = ::open((folder / "config.json.tmp-InUse123").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The save must spare a temporary that is flock-ed; LOCK_NB makes the setup fail at once instead
  // of waiting.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  ASSERT_TRUE(save_config(make("s")));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  std::set<std::string> expected = users;
  expected.insert({"config.json", "config.json.tmp-InUse123"});
  // Afterwards only the new config.json, the locked temporary and the user's files remain.
  EXPECT_EQ(names, expected);
  EXPECT_EQ(load_config(settings().string()).server, "s");

  ::close(held);  // its writer is gone now
  // With the lock released the same name counts as abandoned and is removed, the user's files
  // still spared.
  ASSERT_TRUE(save_config(make("t")));
  EXPECT_FALSE(fs::exists(folder / "config.json.tmp-InUse123"));
  for (const auto& name : users) EXPECT_EQ(read_file(folder / name), "mine") << name;
}

TEST_F(ConfigStore, CreatesMissingFolders) {
  // HOME itself does not exist yet; the save creates every missing folder down to the settings
  // folder.
  env.set("HOME", (home.path() / "a" / "b").string());
  ASSERT_TRUE(save_config(make("s")));
  EXPECT_TRUE(fs::is_regular_file(home.path() / "a" / "b" / ".config" / "marrowick-connect" / "config.json"));
}

TEST_F(ConfigStore, CreatesTheSettingsFolderForTheUserAlone) {
  // With umask 0 nothing is masked, so the 0700 and 0600 checked below come from the save itself.
  const mode_t old_mask = ::umask(0);
  auto err = save_config(make("s"));
  ::umask(old_mask);
  ASSERT_TRUE(err) << err.error().message;
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(settings()), 0600u);
}

// Another user may have made the folder first (in the shared temporary folder, when
// there is no home): then its settings are not read and nothing is written there.
TEST_F(ConfigStore, AcceptsOnlyAFolderOfTheUserThatOthersCannotWrite) {
  const bool root = ::geteuid() == 0;  // only root can give a folder away
  // Debian's umask 002 makes folders 0775; fine when the group is the user's alone.
  const bool private_group = detail::private_group_of(::getegid(), ::geteuid());
  const fs::path target = home.path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // empty: accepted
    bool runs = true;
  };
  // Both refusals start with this text, followed by the reason.
  const std::string where = "The settings folder " + folder().string();
  // Keeps the user as owner and changes only the group, which needs root for a group the user is
  // not in.
  auto give_group = [&](gid_t gid) { ASSERT_EQ(::chown(folder().c_str(), ::geteuid(), gid), 0); };
  // Each case runs only where its setup is possible: chown to another owner, or to a group the
  // user is not in, needs root, and the 0775 case needs the folder's group to be the user's
  // private group.
  const Case cases[] = {
      {"the user's own, 0700", [&] { fs::permissions(folder(), fs::perms::owner_all); }, ""},
      {"the user's own, 0755", [&] { ::chmod(folder().c_str(), 0755); }, ""},
      {"group may write, the user's private group", [&] { ::chmod(folder().c_str(), 0775); }, "", private_group},
      {"group may write, a group of other users too",
       [&] {
         give_group(65534);  // nogroup: the primary group of several system users
         ::chmod(folder().c_str(), 0775);
       },
       where + " can be written by other users", root},
      {"group may write, a group without members",
       [&] {
         give_group(100);  // users: nobody's primary group here, no one listed
         ::chmod(folder().c_str(), 0770);
       },
       where + " can be written by other users", root && !detail::private_group_of(100, ::geteuid())},
      {"others may write, the user's private group", [&] { ::chmod(folder().c_str(), 0777); },
       where + " can be written by other users"},
      {"others may write", [&] { ::chmod(folder().c_str(), 0703); }, where + " can be written by other users"},
      {"sticky and open to all", [&] { ::chmod(folder().c_str(), 01777); },
       where + " can be written by other users"},
      // With an ACL the group bits are its mask: named entries count for themselves.
      {"an ACL lets another user write, the user's private group",
       [&] { set_acl(folder(), "u::rwx,u:OTHER:rwx,g::rwx,m::rwx,o::---"); }, where + " can be written by other users"},
      {"an ACL names another user under a mask with write",
       [&] { set_acl(folder(), "u::rwx,u:OTHER:r-x,g::r-x,m::rwx,o::---"); }, where + " can be written by other users"},
      {"an ACL gives another user write, masked for now",
       [&] { set_acl(folder(), "u::rwx,u:OTHER:rwx,g::r-x,m::r-x,o::---"); }, where + " can be written by other users"},
      {"an ACL lets a group write",
       [&] { set_acl(folder(), "u::rwx,g::r-x,g:nogroup:rwx,m::rwx,o::---"); }, where + " can be written by other users"},
      {"an ACL lets another user read", [&] { set_acl(folder(), "u::rwx,u:OTHER:r-x,g::r-x,m::r-x,o::---"); }, ""},
      {"another user's", [&] { ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0); },
       where + " belongs to another user", root},
      {"another user's, 0775 of the user's group",
       [&] {
         // The group stays the user's, so ownership alone must refuse this folder.
         ASSERT_EQ(::chown(folder().c_str(), 65534, ::getegid()), 0);
         ::chmod(folder().c_str(), 0775);
       },
       where + " belongs to another user", root},
      {"the user's link to the user's folder",
       [&] {
         fs::rename(folder(), target);
         fs::create_directory_symlink(target, folder());
       },
       ""},
      {"another user's link to the user's folder",
       [&] {
         fs::rename(folder(), target);
         fs::create_directory_symlink(target, folder());
         // lchown changes the link itself, so only the link's owner differs from the user.
         ASSERT_EQ(::lchown(folder().c_str(), 65534, 65534), 0);
       },
       where + " belongs to another user", root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.runs) continue;
    std::error_code ec;
    // Each case starts from nothing; load_text then makes a 0700 folder holding planted settings,
    // with a stored token, before arrange changes it.
    fs::remove_all(folder(), ec);
    fs::remove_all(target, ec);
    creds->set_token("stored");
    load_text(R"({"server":"planted","org":"Them"})");
    c.arrange();
    Config loaded = load_config(settings().string());
    auto err = save_config(make("mine", "tok"));
    // An accepted folder loads its planted settings with the stored token and takes the save; a
    // refused one loads as defaults and its save fails with the case's message.
    if (c.error.empty()) {
      EXPECT_EQ(loaded, make("planted", "stored", "Them"));
      EXPECT_TRUE(err) << err.error().message;
      EXPECT_EQ(load_config(settings().string()).server, "mine");
    } else {
      EXPECT_EQ(loaded, make(DEFAULT_SERVER)) << "its settings are not read";
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().message, c.error);
      EXPECT_EQ(creds->token(), "stored") << "a refused folder stops the save before the token";
      EXPECT_NE(read_file(settings()).find("planted"), std::string::npos) << "nothing is written there";
    }
  }
}

TEST_F(ConfigStore, ReadsOnlyAPlainFileOfSettingsSize) {
  const std::string valid = R"({"server":"s"})";
  // The limit is 65536 bytes inclusive: the first case is exactly that long and loads, one byte
  // more gives the defaults.
  const std::size_t limit = 64 * 1024;
  const fs::path real = home.path() / "real.json";
  write_file(real, valid);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string server;
  };
  const Case cases[] = {
      {"padded to the limit", [&] { write_file(settings(), valid + std::string(limit - valid.size(), ' ')); }, "s"},
      {"one byte over the limit",
       [&] { write_file(settings(), valid + std::string(limit - valid.size() + 1, ' ')); }, DEFAULT_SERVER},
      {"megabytes", [&] { write_file(settings(), valid + std::string(4 << 20, ' ')); }, DEFAULT_SERVER},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(settings().c_str(), 0600), 0); }, DEFAULT_SERVER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_folder();
    std::error_code ec;
    fs::remove(settings(), ec);
    c.arrange();
    // A load of the pipe must return, with the defaults, instead of waiting on a read.
    EXPECT_EQ(load_config(settings().string()).server, c.server);
  }
  // This save runs over the pipe the last case left, and succeeds.
  ASSERT_TRUE(save_config(make("new")));
  EXPECT_TRUE(fs::is_regular_file(settings())) << "a save replaces the pipe";
}

// Dotfile managers make the file a link to one in a folder of the user's: it is read
// and written through, and stays a link. Links that are not all the user's, and those
// that lead nowhere or to no file, are not followed: the file counts as unusable and
// a save puts a file in the link's place, leaving whatever it pointed at alone.
TEST_F(ConfigStore, FollowsTheUsersLinksToTheUsersFile) {
  const bool root = ::geteuid() == 0;  // only root can give a file away
  const fs::path dots = home.path() / "dotfiles";
  const fs::path real = dots / "marrowick.json";
  const std::string valid = R"({"server":"linked","org":"Acme"})";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool followed;
    std::string save_error;  // for a link that is followed: empty, the save writes through
    bool runs = true;
  };
  // Makes the settings file a link to `to`; a relative target resolves from the settings folder,
  // two levels below HOME.
  auto link_to = [&](const fs::path& to) { fs::create_symlink(to, settings()); };
  // Three outcomes: followed links are read and written through; a target in a folder others can
  // write, or a dangling link, makes the save fail and the link stay; any other unfollowed link is
  // replaced by a plain file on save. The other-owner cases need root.
  const Case cases[] = {
      {"absolute link", [&] { link_to(real); }, true, ""},
      {"relative link", [&] { link_to("../../dotfiles/marrowick.json"); }, true, ""},
      {"a chain of the user's links",
       [&] {
         // The chain's inner link names its target relative to dotfiles, so the file is reached
         // through two of the user's links.
         fs::create_symlink("marrowick.json", dots / "current.json");
         link_to(dots / "current.json");
       },
       true, ""},
      {"target in a folder others can write",
       [&] {
         ::chmod(dots.c_str(), 0777);
         link_to(real);
       },
       false, "The settings folder " + dots.string() + " can be written by other users"},
      {"another user's link",
       [&] {
         link_to(real);
         ASSERT_EQ(::lchown(settings().c_str(), 65534, 65534), 0);
       },
       false, "", root},
      {"another user's target", [&] {
         // Here only the target's owner differs; the link is the user's.
         ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
         link_to(real);
       },
       false, "", root},
      {"a link to a folder", [&] { link_to(dots); }, false, ""},
      {"a link to a pipe",
       [&] {
         ASSERT_EQ(::mkfifo((dots / "pipe").c_str(), 0600), 0);
         link_to(dots / "pipe");
       },
       false, ""},
      {"a dangling link", [&] { link_to(dots / "gone.json"); }, false,
       "The settings file " + (dots / "gone.json").string() + " cannot be read: No such file or directory"},
      {"a loop", [&] { link_to("config.json"); }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.runs) continue;
    std::error_code ec;
    fs::remove_all(folder(), ec);
    fs::remove_all(dots, ec);
    // Each case rebuilds a 0700 settings folder and a 0755 dotfiles folder with a 0644 target, and
    // clears the stored token so loaded matches make with no token.
    make_folder();
    fs::create_directories(dots);
    ::chmod(dots.c_str(), 0755);
    write_file(real, valid);
    ::chmod(real.c_str(), 0644);
    creds->set_token(std::nullopt);
    c.arrange();
    // The link's text is recorded before the load and save, to check that the save kept it
    // exactly.
    const std::string points_to = fs::read_symlink(settings(), ec).string();

    Config loaded = load_config(settings().string());
    auto err = save_config(make("saved", "tok"));
    if (c.followed) {
      // Loaded as from the target, with no token since the store was cleared.
      EXPECT_EQ(loaded, make("linked", {}, "Acme"));
      ASSERT_TRUE(err) << err.error().message;
      EXPECT_TRUE(fs::is_symlink(settings())) << "the link stays";
      EXPECT_EQ(fs::read_symlink(settings()).string(), points_to);
      EXPECT_EQ(load_config(settings().string()).server, "saved");
      EXPECT_NE(read_file(real).find("\"saved\""), std::string::npos) << "written through to the target";
      // The target written through ends with mode 0600 though it started at 0644.
      EXPECT_EQ(mode_of(real), 0600u);
      // No temporary is left in the settings folder.
      EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1) << "nothing left";
    } else if (!c.save_error.empty()) {
      EXPECT_EQ(loaded, make(DEFAULT_SERVER));
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().message, c.save_error);
      EXPECT_TRUE(fs::is_symlink(settings()));
      EXPECT_EQ(read_file(real), valid);
    } else {
      EXPECT_EQ(loaded, make(DEFAULT_SERVER));
      ASSERT_TRUE(err) << err.error().message;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings()))) << "a file in the link's place";
      EXPECT_EQ(load_config(settings().string()).server, "saved");
      EXPECT_EQ(read_file(real), valid) << "what the link pointed at is left alone";
    }
  }
}

// The settings folder opened must be the one checked: one swapped in between, by
// another user in a shared temporary folder, is not read and not written.
TEST_F(ConfigStore, AFolderSwappedWhileOpenedIsRefused) {
  const fs::path other = home.path() / "other";
  const fs::path aside = home.path() / "aside";
  struct Case {
    const char* name;
    std::function<void()> swap;
  };
  const Case cases[] = {
      {"a folder for another", [&] {
         fs::rename(folder(), aside);
         fs::rename(other, folder());
       }},
      {"a link for another", [&] {
         fs::rename(folder(), aside);
         fs::create_directory_symlink(other, folder());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const auto& p : {folder(), other, aside}) fs::remove_all(p, ec);
    creds->set_token("stored");
    load_text(R"({"server":"checked"})");
    fs::create_directory(other);
    ::chmod(other.c_str(), 0700);
    write_file(other / "config.json", R"({"server":"swapped in"})");
    bool swapped = false;
    // The hook runs before the store opens a folder; it swaps only the settings folder and only
    // once, so later opens see the swapped result as it stands.
    auto swap_at_next_open = [&] {
      swapped = false;
      detail::set_before_folder_open([&](const std::string& dir) {
        if (dir != folder().string() || swapped) return;
        swapped = true;
        c.swap();
      });
    };
    swap_at_next_open();
    // The load opens the swapped folder, must notice it is not the one checked, and gives the
    // defaults instead of the swapped-in server.
    Config loaded = load_config(settings().string());
    detail::set_before_folder_open(nullptr);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(loaded, make(DEFAULT_SERVER));

    // Back as it was, then swapped again during a save.
    fs::remove(folder(), ec);  // the link
    // In the folder case the remove above fails quietly on a non-empty folder and remove_all takes
    // the swapped-in one; in the link case only the link was there. The original then returns from
    // aside.
    fs::remove_all(folder(), ec);
    fs::rename(aside, folder());
    // In the folder case the swap moved other away, so it is made again.
    if (!fs::exists(other)) fs::create_directory(other);
    write_file(other / "config.json", R"({"server":"swapped in"})");
    swap_at_next_open();
    auto err = save_config(make("mine", "tok"));
    detail::set_before_folder_open(nullptr);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, "The settings folder " + folder().string() + " changed while it was opened");
    EXPECT_EQ(creds->token(), "stored") << "refused before the token";
    // Neither folder is written: the original keeps the checked server and the swapped-in one its
    // own.
    EXPECT_NE(read_file(aside / "config.json").find("checked"), std::string::npos);
    EXPECT_NE(read_file(folder() / "config.json").find("swapped in"), std::string::npos);
  }
}

// A file that is there but cannot be used gives the defaults, unpaired; the token a
// pairing stored before is not read, and saves made meanwhile leave it where it is.
// A pairing then writes its own, and an unpairing after it deletes that.
TEST_F(ConfigStore, AnUnusableFileCostsNoStoredToken) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool runs = true;
  };
  // The file is there but fails to parse, holds no valid Config, is too large, is a pipe or is
  // reached through another user's link; unlike the next test, saves still replace it.
  const Case cases[] = {
      {"not JSON", [&] { write_file(settings(), "{\"server\":"); }},
      {"not a Config", [&] { write_file(settings(), R"({"server":"s","switches":{"see":true}})"); }},
      {"too large", [&] { write_file(settings(), R"({"server":"s"})" + std::string(1 << 20, ' ')); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(settings().c_str(), 0600), 0); }},
      {"another user's link",
       [&] {
         write_file(home.path() / "real.json", R"({"server":"s"})");
         fs::create_symlink(home.path() / "real.json", settings());
         ASSERT_EQ(::lchown(settings().c_str(), 65534, 65534), 0);
       },
       root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.runs) continue;
    std::error_code ec;
    fs::remove_all(folder(), ec);
    fs::remove(home.path() / "real.json", ec);
    make_folder();
    c.arrange();
    creds->set_token("paired-before");
    // The log size before the load; it must not grow through the load and the two tokenless saves.
    const std::size_t calls = creds->log().size();

    Config loaded = load_config(settings().string());
    EXPECT_EQ(loaded, make(DEFAULT_SERVER));
    EXPECT_FALSE(stored_token_unread()) << "nothing to take back: the computer stays unpaired";
    loaded.switches.help = false;  // a switch turned
    ASSERT_TRUE(save_config(loaded));
    EXPECT_EQ(creds->token(), "paired-before");
    EXPECT_EQ(creds->log().size(), calls) << "neither read, written nor deleted";
    ASSERT_TRUE(save_config(loaded));
    EXPECT_EQ(creds->token(), "paired-before") << "nor by the saves after it";

    // A save with a token writes it, and a tokenless save after it deletes it, as after a normal
    // read.
    loaded.token = "paired-again";
    ASSERT_TRUE(save_config(loaded));
    EXPECT_EQ(creds->token(), "paired-again");
    loaded.token.reset();
    ASSERT_TRUE(save_config(loaded));
    EXPECT_EQ(creds->token(), std::nullopt) << "unpairing deletes it";
  }
  // Without a file there is no pairing to keep: the first save deletes a stray item.
  fs::remove_all(folder());
  // With no settings file the load knows there is no pairing, so a tokenless save deletes what the
  // store holds.
  creds->set_token("stray");
  Config none = load_config(settings().string());
  ASSERT_TRUE(save_config(none));
  EXPECT_EQ(creds->token(), std::nullopt);
}

// A settings file that is there but was not read, or not trusted, may hold the user's
// settings: the defaults apply, a line on standard error says why, the stored pairing
// stays, and no save writes over the file while it is there, even once the fault is
// mended. Once it is gone, saves write again.
TEST_F(ConfigStore, AFileThatWasNotReadIsLeftAsItIs) {
  const bool root = ::geteuid() == 0;  // only root can give a file away, and reads all
  const std::string valid = R"({"server":"mine","org":"Acme"})";
  const fs::path volume = home.path() / "volume";
  const fs::path unmounted = home.path() / "volume-not-yet";
  const std::string file = "The settings file " + settings().string();
  const std::string dir = "The settings folder " + folder().string();
  // Gives a setup step that sets the settings file's mode; mode is copied into it, since the outer
  // call's parameter is gone when the step runs.
  auto file_mode = [&](mode_t mode) { return [&, mode] { ::chmod(settings().c_str(), mode); }; };
  struct Case {
    const char* name;
    std::function<void()> arrange;  // the folder holds `valid`, 0600
    std::string reason;             // on standard error
    std::function<void()> mend;     // after the start, before the saves
    bool runs = true;
  };
  // Faults of trust or access: other users may write the file or folder, another user owns it, it
  // cannot be read, or the folder link leads nowhere yet. Each mend removes the fault after the
  // load, and the saves must still be refused.
  const Case cases[] = {
      {"others may write the file", file_mode(0666), file + " can be written by other users", file_mode(0600)},
      {"a group of other users may write the file",
       [&] {
         ASSERT_EQ(::chown(settings().c_str(), ::geteuid(), 65534), 0);
         ::chmod(settings().c_str(), 0660);
       },
       file + " can be written by other users", file_mode(0600), root},
      {"an ACL lets another user write the file",
       [&] { set_acl(settings(), "u::rw-,u:OTHER:rw-,g::---,m::rw-,o::---"); },
       file + " can be written by other users", [&] { set_acl(settings(), "u::rw-,g::---,o::---"); }},
      {"another user's file", [&] { ASSERT_EQ(::chown(settings().c_str(), 65534, 65534), 0); },
       file + " belongs to another user", [&] { ASSERT_EQ(::chown(settings().c_str(), ::geteuid(), ::getegid()), 0); },
       root},
      {"a file that cannot be read", file_mode(0), file + " cannot be read: Permission denied", file_mode(0600),
       !root},
      {"a folder others can write", [&] { ::chmod(folder().c_str(), 0777); }, dir + " can be written by other users",
       [&] { ::chmod(folder().c_str(), 0700); }},
      {"a folder link to a volume not mounted yet",
       [&] {
         fs::create_directory(volume);
         fs::rename(folder(), volume / "marrowick-connect");
         fs::create_directory_symlink(volume / "marrowick-connect", folder());
         // Renaming the volume away leaves the folder link dangling; the mend renames it back.
         fs::rename(volume, unmounted);
       },
       dir + " cannot be opened: No such file or directory", [&] { fs::rename(unmounted, volume); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.runs) continue;
    std::error_code ec;
    fs::remove(folder(), ec);  // a link
    for (const auto& p : {folder(), volume, unmounted}) fs::remove_all(p, ec);
    make_folder();
    write_file(settings(), valid);
    ::chmod(settings().c_str(), 0600);
    c.arrange();
    // The token is stored after arranging, and the log size taken here must not grow through the
    // load and the refused saves.
    creds->set_token("paired-before");
    const std::size_t calls = creds->log().size();

    ::testing::internal::CaptureStderr();
    Config loaded = load_config(settings().string());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded, make(DEFAULT_SERVER));
    // One exact line on standard error names the reason.
    EXPECT_EQ(said, "settings: " + c.reason + "; the defaults apply and the file is left as it is\n");
    c.mend();
    loaded.switches.help = false;  // a switch turned
    // A tokenless save and a pairing save are both refused while the file remains, with the same
    // message.
    for (auto token : {std::optional<std::string>(), std::optional<std::string>("paired-again")}) {
      loaded.token = token;
      auto saved = save_config(loaded);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message, file + " was not read at start and is left as it is");
    }
    EXPECT_EQ(read_file(settings()), valid) << "not written over";
    EXPECT_EQ(creds->token(), "paired-before");
    EXPECT_EQ(creds->log().size(), calls) << "the stored token is neither read, written nor deleted";

    // Once the file is gone, two saves in a row succeed, neither deletes the stored token, and the
    // help switch turned off is saved.
    fs::remove(settings());
    loaded.token.reset();
    ASSERT_TRUE(save_config(loaded));
    ASSERT_TRUE(save_config(loaded));
    EXPECT_EQ(creds->token(), "paired-before") << "no save without a token deletes it";
    EXPECT_EQ(load_config(settings().string()).switches.help, false);
  }
}

// The program's own folder and file pass its own check: ACL entries that a default
// ACL above would hand down to them are taken away.
TEST_F(ConfigStore, SavesLeaveNoInheritedAcl) {
  const fs::path above = folder().parent_path();
  fs::create_directories(above);
  // A default ACL on the folder above would pass a named entry to what is created under it; the
  // save must leave the folder and file with plain 0700 and 0600 modes and no named entries.
  acl_t inherit = ::acl_from_text("u::rwx,u:nobody:rwx,g::r-x,m::rwx,o::---");
  ASSERT_NE(inherit, nullptr);
  ASSERT_EQ(::acl_set_file(above.c_str(), ACL_TYPE_DEFAULT, inherit), 0);
  ::acl_free(inherit);

  auto saved = save_config(make("s", "tok"));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(has_extended_acl(folder()));
  EXPECT_FALSE(has_extended_acl(settings()));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(settings()), 0600u);
  // The token saved with the settings loads back from the store.
  EXPECT_EQ(load_config(settings().string()), make("s", "tok"));
}

// A locked keyring reads as "cannot tell", not as "no token": saves made meanwhile
// leave the stored pairing alone, and it is found once the store can be read.
TEST_F(ConfigStore, ATokenThatCouldNotBeReadIsKeptInTheStore) {
  creds->set_token("paired-before");
  // The store refuses reads, so the load must report the token as unread rather than absent.
  creds->unreadable(true);
  Config c = load_text(R"({"server":"s","org":"Acme"})");
  EXPECT_EQ(c.token, std::nullopt);
  EXPECT_TRUE(stored_token_unread());

  c.switches.record = false;
  ASSERT_TRUE(save_config(c));
  // Only the load's read is logged: the save neither wrote nor deleted.
  EXPECT_EQ(creds->log(), (std::vector<std::string>{"read"})) << "neither written nor deleted";
  EXPECT_EQ(creds->token(), "paired-before");
  EXPECT_EQ(reread_stored_token(), std::nullopt) << "still unreadable";
  EXPECT_TRUE(stored_token_unread());

  creds->unreadable(false);
  // Once readable, the stored token is given back a single time and the unread flag clears; a
  // tokenless save then deletes as usual.
  EXPECT_EQ(reread_stored_token(), "paired-before");
  EXPECT_FALSE(stored_token_unread());
  EXPECT_EQ(reread_stored_token(), std::nullopt) << "read once is enough";
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(creds->token(), std::nullopt) << "once read, a save without a token deletes it again";
}

TEST_F(ConfigStore, PairingOverAnUnreadTokenStillOverwritesAndUnpairingThenDeletes) {
  creds->set_token("old");
  creds->unreadable(true);
  Config c = load_text(R"({"server":"s"})");
  ASSERT_TRUE(stored_token_unread());
  // The store turns readable but no re-read happens; a pairing save writes over the old token
  // directly.
  creds->unreadable(false);  // written again before a re-read
  c.token = "new";
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(creds->token(), "new");
  EXPECT_FALSE(stored_token_unread()) << "what is stored is known now";
  c.token.reset();
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(creds->token(), std::nullopt);
}

TEST_F(ConfigStore, UnreadableStoreStillLetsAnOldFileTokenThrough) {
  creds->unreadable(true);
  // A token in the file pairs the computer on its own, so an unreadable store leaves nothing
  // unread.
  Config c = load_text(R"({"server":"s","token":"from-file"})");
  EXPECT_EQ(c.token, "from-file");
  EXPECT_FALSE(stored_token_unread()) << "the computer is paired: nothing to wait for";
  // Nor does a store that answers "none" count as unreadable.
  creds->unreadable(false);
  load_text(R"({"server":"s"})");
  EXPECT_FALSE(stored_token_unread());
}

// The new file has taken the old one's place when the folder's sync fails; the save
// says so all the same. A file system that syncs no folders (EINVAL) is no failure.
TEST_F(ConfigStore, AFailedFolderSyncIsReported) {
  struct Case {
    int error;
    const char* message;  // empty: the save succeeds
  };
  // EIO and ENOSPC fail the save with their system message; EINVAL succeeds. The server is the
  // message text, so the load afterwards shows the new file in place in every case, the empty
  // server included.
  const Case cases[] = {{EIO, "Input/output error"}, {ENOSPC, "No space left on device"}, {EINVAL, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    folder_sync_error = c.error;
    auto saved = save_config(make(c.message));
    // Cleared right after the save, since the global would otherwise fail folder syncs in every
    // later test.
    folder_sync_error = 0;
    EXPECT_EQ(saved ? "" : saved.error().message, c.message);
    EXPECT_EQ(load_config(settings().string()).server, c.message);
  }
}

TEST_F(ConfigStore, FailuresStopTheSaveAtTheirStep) {
  // A file where a folder should be fails before the token is stored.
  write_file(home.path() / ".config", "x");
  // The settings folder cannot be made under a file, and the credential log stays empty, so
  // folders are made before the token is touched.
  auto err = save_config(make("s", "t"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "Not a directory");
  EXPECT_TRUE(creds->log().empty());
  fs::remove(home.path() / ".config");

  // A refused token write fails the save before the file is written.
  creds->refuse("The credential store is locked");
  // With the store refusing, the token write fails first and no settings file appears; a tokenless
  // save fails on the refused delete.
  err = save_config(make("s", "t"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "The credential store is locked");
  EXPECT_FALSE(fs::exists(settings()));
  err = save_config(make("s"));
  ASSERT_FALSE(err) << "a refused delete fails too";
  creds->refuse(std::nullopt);

  // An unwritable folder.
  ASSERT_TRUE(save_config(make("s")));
  // With the settings folder read-only the save fails with the system's message and the previous
  // file still loads.
  if (::geteuid() != 0) {  // root writes anywhere
    ::chmod(settings().parent_path().c_str(), 0500);
    err = save_config(make("changed"));
    ::chmod(settings().parent_path().c_str(), 0700);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, "Permission denied");
    EXPECT_EQ(load_config(settings().string()).server, "s");
  }
}

// Only what the databases tell for certain makes a group private: a look-up that
// fails, or a walk that fails or cannot see every user, makes it no private group.
TEST(PrivateGroup, TheUsersOwnGroupForCertain) {
  using detail::GroupEntry;
  using detail::UserEntry;
  const uid_t me = 1000;
  const gid_t mine = 1000;
  // The case fields feed the three look-ups of UserDatabase: the user by uid, the group by gid,
  // and the uids whose primary group is the gid, where nullopt means the walk failed or could not
  // see every user.
  struct Case {
    const char* name;
    std::optional<UserEntry> user;
    std::optional<GroupEntry> group;
    std::optional<std::vector<uid_t>> primary;
    bool alone;
  };
  const UserEntry user{"me", mine};
  const GroupEntry group{"me", {}};
  const std::vector<uid_t> only_me{me};
  // A group counts as private only when it is the user's primary group, has the user's name, lists
  // no member but the user and is no other user's primary group; any failed look-up answers false.
  const Case cases[] = {
      {"the user's private group", user, group, only_me, true},
      {"the user listed in it", user, GroupEntry{"me", {"me"}}, only_me, true},
      {"another user listed", user, GroupEntry{"me", {"me", "bob"}}, only_me, false},
      {"another user's primary group too", user, group, std::vector<uid_t>{me, 1001}, false},
      {"named otherwise", user, GroupEntry{"staff", {}}, only_me, false},
      {"not the user's primary group", UserEntry{"me", 100}, group, only_me, false},
      {"the user cannot be looked up", std::nullopt, group, only_me, false},
      {"the group cannot be looked up", user, std::nullopt, only_me, false},
      {"the users cannot all be listed", user, group, std::nullopt, false},
  };
  for (const auto& c : cases) {
    detail::UserDatabase db{
        [&](uid_t uid) { return uid == me ? c.user : std::nullopt; },
        [&](gid_t gid) { return gid == mine ? c.group : std::nullopt; },
        [&](gid_t) { return c.primary; },
    };
    // The case's database is passed in place of the two-argument form used by the earlier test.
    EXPECT_EQ(detail::private_group_of(mine, me, db), c.alone) << c.name;
  }
}

// Directory services (sss, winbind, ldap) do not list their users by default.
TEST(PrivateGroup, PasswdSourcesThatListAllUsers) {
  struct Case {
    const char* conf;
    bool all;
  };
  // Only the passwd line counts; comments are skipped and spaces around the colon allowed. files
  // and systemd list everyone, with a bracketed action between them allowed; any other source, a
  // second passwd line naming one, or an unclosed bracket answers false. Text without a passwd
  // line answers true.
  const Case cases[] = {
      {"passwd:         files systemd\ngroup:          files systemd\n", true},
      {"passwd: files", true},
      {"passwd:files [SUCCESS=merge] systemd", true},
      {"group: files sss\nhosts: files dns\n", true},
      {"", true},
      {"#passwd: sss\npasswd: files # sss later\n", true},
      {"  passwd : files", true},
      {"passwd: files sss\n", false},
      {"passwd: sss files", false},
      {"passwd: files [NOTFOUND=return] winbind", false},
      {"passwd: compat", false},
      {"passwd: files\npasswd: ldap\n", false},
      {"passwd: files [NOTFOUND=return", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::passwd_sources_list_all(c.conf), c.all) << c.conf;
}

TEST(ConfigPath, Rules) {
  using detail::PathInputs;
  // Builds a user-database look-up that returns a fixed home, or none.
  auto db = [](std::optional<std::string> home) { return [home] { return home; }; };
  struct Case {
    const char* name;
    PathInputs in;
    std::string path;
  };
  // A non-empty HOME wins, else the database home; with either, an absolute XDG_CONFIG_HOME
  // replaces home/.config. Without a home the folder goes straight under TMPDIR, else /tmp, with
  // no .config, and XDG_CONFIG_HOME is ignored. A trailing slash is not doubled.
  const Case cases[] = {
      {"HOME", {"/h", {}, "/t", db("/db")}, "/h/.config/marrowick-connect/config.json"},
      {"HOME with a slash at its end", {"/h/", {}, {}, db("/db")}, "/h/.config/marrowick-connect/config.json"},
      {"HOME empty: user database", {"", {}, "/t", db("/db")}, "/db/.config/marrowick-connect/config.json"},
      {"no HOME: user database", {{}, {}, "/t", db("/db")}, "/db/.config/marrowick-connect/config.json"},
      {"no home: TMPDIR", {{}, {}, "/t", db({})}, "/t/marrowick-connect/config.json"},
      {"no home: TMPDIR with a slash", {"", {}, "/t/", db({})}, "/t/marrowick-connect/config.json"},
      {"empty home in the database", {{}, {}, "/t", db("")}, "/t/marrowick-connect/config.json"},
      {"no home, no TMPDIR", {{}, {}, {}, db({})}, "/tmp/marrowick-connect/config.json"},
      {"XDG_CONFIG_HOME", {"/h", "/x/cfg", {}, db({})}, "/x/cfg/marrowick-connect/config.json"},
      {"relative XDG_CONFIG_HOME ignored", {"/h", "cfg", {}, db({})}, "/h/.config/marrowick-connect/config.json"},
      {"empty XDG_CONFIG_HOME ignored", {"/h", "", {}, db({})}, "/h/.config/marrowick-connect/config.json"},
      {"XDG_CONFIG_HOME needs a home", {{}, "/x/cfg", "/t", db({})}, "/t/marrowick-connect/config.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::config_path_from(c.in), c.path) << c.name;
}

TEST(ConfigPath, ReadsTheEnvironmentAtEveryCall) {
  test::EnvGuard env;
  env.unset("XDG_CONFIG_HOME");
  env.set("HOME", "/first");
  EXPECT_EQ(config_path(), "/first/.config/marrowick-connect/config.json");
  env.set("HOME", "/second");
  EXPECT_EQ(config_path(), "/second/.config/marrowick-connect/config.json");
  env.set("HOME", "");
  // With HOME empty the result matches the rules applied to the live inputs and no longer starts
  // with the earlier HOME, so nothing was cached.
  EXPECT_EQ(config_path(), detail::config_path_from(detail::process_path_inputs()));
  EXPECT_NE(config_path().rfind("/second", 0), 0u);
}

TEST(SwitchesValue, Conversions) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<Switches> expected;
  };
  // switches_from_value accepts an object with all three booleans, extra keys ignored, or an array
  // of exactly three booleans read as see, help, record; anything else gives nullopt.
  const Case cases[] = {
      {"object", R"({"see":false,"help":true,"record":false})", Switches{false, true, false}},
      {"object with extra key", R"({"see":true,"help":false,"record":true,"x":null})", Switches{true, false, true}},
      {"array", "[false,false,true]", Switches{false, false, true}},
      {"missing key", R"({"see":true,"help":true})", std::nullopt},
      {"number value", R"({"see":true,"help":true,"record":0})", std::nullopt},
      {"text value", R"({"see":"true","help":true,"record":true})", std::nullopt},
      {"array of two", "[true,true]", std::nullopt},
      {"array of four", "[true,true,true,true]", std::nullopt},
      {"array with null", "[true,null,true]", std::nullopt},
      {"null", "null", std::nullopt},
      {"boolean", "true", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(switches_from_value(*parse_relay(c.json)), c.expected) << c.name;
  // switches_to_value writes an object, and to_text shows its keys sorted.
  EXPECT_EQ(to_text(switches_to_value({true, false, true})), R"({"help":false,"record":true,"see":true})");
}

}  // namespace
}  // namespace mc::store
