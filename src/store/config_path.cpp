/*
 * Builds the settings file's path from HOME, XDG_CONFIG_HOME, TMPDIR and the user database's home
 * folder, all passed in as values; process_path_inputs gathers them from this process. With a
 * home, an absolute XDG_CONFIG_HOME wins over home/.config; without a home, TMPDIR or /tmp is
 * used.
 */
#include "store/config_path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace mc::store::detail {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> user_db_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when no limit is set, so 512 bytes is used instead.
  if (size <= 0) size = 512;
  std::vector<char> buf(static_cast<std::size_t>(size));
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::string join_path(std::string_view left, std::string_view right) {
  std::string out(left);
  // An empty left becomes the root: join_path("", "x") gives "/x", and join_path("/a/", "x") gives
  // "/a/x".
  if (out.empty() || out.back() != '/') out += '/';
  out += right;
  return out;
}

std::string config_path_from(const PathInputs& in) {
  std::optional<std::string> home;
  if (in.home && !in.home->empty()) {
    home = in.home;
  } else if (in.user_db_home) {
    home = in.user_db_home();
    // An empty home from the database counts as none, so the temporary folder is used.
    if (home && home->empty()) home.reset();
  }

  std::string base;
  if (home) {
    // The XDG config folder stands where the settings of desktop programs belong.
    if (in.xdg_config_home && !in.xdg_config_home->empty() && in.xdg_config_home->front() == '/')
      base = *in.xdg_config_home;
    else
      base = join_path(*home, ".config");
  } else if (in.tmpdir) {
    base = *in.tmpdir;
  } else {
    base = "/tmp";  // Linux names no per-user temporary folder
  }
  return join_path(join_path(base, "marrowick-connect"), "config.json");
}

PathInputs process_path_inputs() {
  return PathInputs{env("HOME"), env("XDG_CONFIG_HOME"), env("TMPDIR"), &user_db_home};
}

}  // namespace mc::store::detail
