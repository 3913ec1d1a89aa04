// The device token through the test desktop's real Secret Service.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "store/config.hpp"
#include "store/credentials.hpp"
#include "store/user_group.hpp"
#include "support/temp_env.hpp"

namespace mc::store {
namespace {

namespace fs = std::filesystem;

// Builds a shell command from the MC_KEYRING_TOOL path and one argument and returns std::system's
// raw status, so zero means the tool exited with status 0; lock() and unlock() assert on exactly
// that.
int keyring(const char* what) {
  std::string cmd = std::string(MC_KEYRING_TOOL) + " " + what;
  return std::system(cmd.c_str());
}

// Each test starts with an empty token item and a fresh temporary home, and ends with the keyring
// unlocked and the item deleted again, so no test sees another's pairing.
class SecretServiceToken : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables come from the test desktop; without them the test is skipped instead of
    // failing on a missing bus.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("MC_TEST_KEYRING_PASSWORD"))
      GTEST_SKIP() << "needs the test desktop (scripts/with-desktop)";
    // With HOME pointed at the temporary folder and XDG_CONFIG_HOME and MARROWICK_SERVER cleared,
    // the settings location and server cannot come from the runner's own environment.
    env.set("HOME", home.str());
    env.unset("XDG_CONFIG_HOME");
    env.unset("MARROWICK_SERVER");
    set_credential_store(nullptr);
    // Deleting up front gives every test an empty store, and the assertion shows the Secret
    // Service answers at all.
    ASSERT_TRUE(secret_service_store()->delete_token());
  }
  void TearDown() override {
    // A test that fails between lock() and unlock() would otherwise leave the keyring locked for
    // every later test.
    if (locked_) keyring("unlock");
    // Same condition as the skip in SetUp, so a skipped test does not touch the bus; the result is
    // ignored because cleanup must not fail the test.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) (void)secret_service_store()->delete_token();
  }
  std::string path() const { return config_path(); }
  std::string file_text() const {
    std::ifstream in(path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // ASSERT_EQ returns only from this helper, and locked_ is set only after the tool succeeded, so
  // TearDown unlocks exactly when a lock took effect.
  void lock() {
    ASSERT_EQ(keyring("lock"), 0);
    locked_ = true;
  }
  void unlock() {
    ASSERT_EQ(keyring("unlock"), 0);
    locked_ = false;
  }

  test::TempDir home;
  test::EnvGuard env;
  bool locked_ = false;
};

TEST_F(SecretServiceToken, StoredReadBackAndDeleted) {
  // The token holds non-ASCII bytes, so the round trip through the store is checked beyond plain
  // ASCII.
  Config c{"https://a.test", "tok-\xc3\xa9-1", "Org", {}};
  ASSERT_TRUE(save_config(c));
  // The file keeps a "token": null entry while the secret lives only in the keyring; the next
  // check looks for the "tok-" prefix anywhere in the file text.
  EXPECT_NE(file_text().find("\"token\": null,"), std::string::npos);
  EXPECT_EQ(file_text().find("tok-"), std::string::npos) << "the token must not reach the file";
  EXPECT_EQ(load_config(path()), c);

  // A second save with a new token must overwrite the one item; reading back "tok-2" shows the old
  // value is gone.
  c.token = "tok-2";  // replaced, not added
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(load_config(path()).token, "tok-2");

  // A reset token is an unpairing: the save deletes the item, and saving the same config again
  // must still succeed with nothing left to delete.
  c.token.reset();  // unpairing
  c.org.reset();
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(secret_service_store()->read_token(), std::nullopt);
  EXPECT_EQ(load_config(path()), c);
  EXPECT_TRUE(save_config(c)) << "deleting a missing item is no error";
}

TEST_F(SecretServiceToken, EmptyTokenIsATokenToo) {
  // An empty string is a present token, distinct from nullopt, so it is stored and read back as ""
  // rather than treated as unpaired.
  Config c{"s", "", {}, {}};
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(load_config(path()).token, "");
}

TEST_F(SecretServiceToken, OldFileTokenMovesIntoTheStore) {
  // A file holding its token inline: loading still takes it from the file, and the next save moves
  // it into the store and writes null in its place.
  fs::create_directories(fs::path(path()).parent_path());
  std::ofstream(path()) << R"({"server":"s","token":"legacy","org":null})";
  Config c = load_config(path());
  EXPECT_EQ(c.token, "legacy");
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(secret_service_store()->read_token(), "legacy");
  EXPECT_NE(file_text().find("\"token\": null,"), std::string::npos);
  EXPECT_EQ(load_config(path()).token, "legacy");
}

// Start locked, make a save, unlock: the pairing is still there, and is found again.
TEST_F(SecretServiceToken, LockedStoreKeepsThePairingThroughSaves) {
  ASSERT_TRUE(save_config(Config{"s", "before", {}, {}}));
  lock();
  Config c = load_config(path());
  EXPECT_EQ(c.token, std::nullopt) << "a locked keyring cannot be read";
  // A load while locked leaves the token unset and marks the stored token as unread; rereading
  // gives nothing until the keyring is unlocked.
  EXPECT_TRUE(stored_token_unread());
  EXPECT_EQ(reread_stored_token(), std::nullopt);

  // A save carrying a token fails with this message while locked, so "after" is never stored and
  // "before" stays in the item.
  auto err = save_config(Config{"changed", "after", {}, {}});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "The credential store is locked") << "a pairing is not stored while locked";
  c.server = "changed";
  // This config's token is nullopt only because it could not be read; saving it must not delete
  // the item, yet the server change still reaches the file.
  EXPECT_TRUE(save_config(c)) << "a save without the token leaves the item alone";

  unlock();
  // After unlocking, the reread finds "before" and clears the unread mark; the next load combines
  // the file's "changed" server with that token.
  EXPECT_EQ(reread_stored_token(), "before");
  EXPECT_FALSE(stored_token_unread());
  Config after = load_config(path());
  EXPECT_EQ(after.server, "changed");
  EXPECT_EQ(after.token, "before");
}

// A dotfile manager's link, and a folder made under umask 002: the pairing survives both.
TEST_F(SecretServiceToken, PairingSurvivesALinkedFileAndAPrivateGroupFolder) {
  Config c{"https://a.test", "tok-linked", "Org", {}};
  ASSERT_TRUE(save_config(c));
  const fs::path file(path());
  const fs::path dots = home.path() / "dotfiles";
  fs::create_directories(dots);
  // The file is moved into a dotfiles folder and replaced by a symlink to it, as a dotfile manager
  // arranges it.
  fs::rename(file, dots / "marrowick.json");
  fs::create_symlink(dots / "marrowick.json", file);
  // Only when detail::private_group_of accepts the effective gid and uid are both folders made
  // group-writable (0775); loading and saving must still accept them.
  if (detail::private_group_of(::getegid(), ::geteuid())) {
    ::chmod(file.parent_path().c_str(), 0775);
    ::chmod(dots.c_str(), 0775);
  }
  EXPECT_EQ(load_config(path()), c);

  c.switches.help = false;
  ASSERT_TRUE(save_config(c));
  // The save writes through the link instead of replacing it, and leaves the stored token as it
  // was.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(secret_service_store()->read_token(), "tok-linked");
  EXPECT_EQ(load_config(path()), c);
}

// An invalid file starts unpaired, and the saves that follow keep the stored token;
// a pairing then replaces it and an unpairing deletes it.
TEST_F(SecretServiceToken, AnInvalidFileLeavesTheStoredToken) {
  ASSERT_TRUE(save_config(Config{"s", "tok-before", {}, {}}));
  // Loading this file gives no token, yet saving the loaded config must leave "tok-before" in the
  // store.
  std::ofstream(path(), std::ios::trunc) << R"({"server":"s","switches":{"see":true}})";
  Config c = load_config(path());
  EXPECT_EQ(c.token, std::nullopt);
  c.switches.record = false;
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(secret_service_store()->read_token(), "tok-before");

  // An explicit token still replaces the item and an explicit reset still deletes it, even after
  // the file was unreadable.
  c.token = "tok-after";
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(secret_service_store()->read_token(), "tok-after");
  c.token.reset();
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(secret_service_store()->read_token(), std::nullopt);
}

// A settings folder swapped between its check and its opening stops the save before
// the token is touched.
TEST_F(SecretServiceToken, ASwappedFolderStopsTheSave) {
  ASSERT_TRUE(save_config(Config{"s", "tok-first", {}, {}}));
  const fs::path folder = fs::path(path()).parent_path();
  const fs::path other = home.path() / "other";
  fs::create_directory(other);
  ::chmod(other.c_str(), 0700);
  // The hook runs just before a folder is opened; the first time it sees the settings folder it
  // moves it aside and puts the empty owner-only "other" folder in its place. The check on "aside"
  // makes the swap happen only once.
  detail::set_before_folder_open([&](const std::string& dir) {
    if (dir != folder.string() || fs::exists(home.path() / "aside")) return;
    fs::rename(folder, home.path() / "aside");
    fs::rename(other, folder);
  });
  auto err = save_config(Config{"s", "tok-second", {}, {}});
  // The hook is cleared before any assertion, so a failing ASSERT cannot leave it installed for
  // later tests.
  detail::set_before_folder_open(nullptr);
  ASSERT_FALSE(err);
  // The stopped save left "tok-first" in the store and wrote nothing into the folder that was
  // swapped in.
  EXPECT_EQ(secret_service_store()->read_token(), "tok-first");
  EXPECT_TRUE(fs::is_empty(folder)) << "nothing written into the folder swapped in";
}

}  // namespace
}  // namespace mc::store
