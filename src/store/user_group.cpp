#include "store/user_group.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

namespace mc::store::detail {

namespace {

constexpr std::size_t MAX_BUFFER = 1 << 20;

// Runs a get*_r look-up, with a larger buffer for as long as it asks for one.
template <typename Call>
int with_buffer(std::vector<char>& buf, Call call) {
  for (;;) {
    int err = call(buf.data(), buf.size());
    if (err != ERANGE || buf.size() >= MAX_BUFFER) return err;
    buf.resize(buf.size() * 2);
  }
}

std::vector<char> buffer_for(int size_name) {
  long size = ::sysconf(size_name);
  return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 1024);
}

std::optional<UserEntry> system_user(uid_t uid) {
  std::vector<char> buf = buffer_for(_SC_GETPW_R_SIZE_MAX);
  passwd pw{};
  passwd* found = nullptr;
  int err = with_buffer(buf, [&](char* b, std::size_t n) { return ::getpwuid_r(uid, &pw, b, n, &found); });
  if (err != 0 || !found || !found->pw_name) return std::nullopt;
  return UserEntry{found->pw_name, found->pw_gid};
}

std::optional<GroupEntry> system_group(gid_t gid) {
  std::vector<char> buf = buffer_for(_SC_GETGR_R_SIZE_MAX);
  group gr{};
  group* found = nullptr;
  int err = with_buffer(buf, [&](char* b, std::size_t n) { return ::getgrgid_r(gid, &gr, b, n, &found); });
  if (err != 0 || !found || !found->gr_name) return std::nullopt;
  GroupEntry entry{found->gr_name, {}};
  for (char** m = found->gr_mem; m && *m; ++m) entry.members.emplace_back(*m);
  return entry;
}

// Whether a walk of the user database sees every user; without nsswitch.conf the C
// library reads the files alone.
bool system_users_listable() {
  std::ifstream in("/etc/nsswitch.conf");
  if (!in) return errno == ENOENT;
  std::stringstream text;
  text << in.rdbuf();
  return !in.bad() && passwd_sources_list_all(text.str());
}

// Every user of the database whose primary group is `gid`. The walk's position is
// shared by the whole process, hence the lock; after ERANGE the same entry comes again.
// The walk ends with ENOENT; any other answer leaves it unfinished.
std::optional<std::vector<uid_t>> system_primary_users(gid_t gid) {
  if (!system_users_listable()) return std::nullopt;
  static std::mutex walk;
  std::lock_guard lock(walk);
  std::vector<uid_t> users;
  std::vector<char> buf(16 * 1024);
  bool complete = false;
  ::setpwent();
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int err = with_buffer(buf, [&](char* b, std::size_t n) { return ::getpwent_r(&pw, b, n, &found); });
    if (err == ENOENT) {
      complete = true;
      break;
    }
    if (err != 0 || !found) break;
    if (found->pw_gid == gid) users.push_back(found->pw_uid);
  }
  ::endpwent();
  if (!complete) return std::nullopt;
  return users;
}

}  // namespace

const UserDatabase& system_user_database() {
  static const UserDatabase db{&system_user, &system_group, &system_primary_users};
  return db;
}

bool private_group_of(gid_t gid, uid_t uid, const UserDatabase& db) {
  const auto user = db.user(uid);
  if (!user || user->primary_group != gid) return false;
  const auto group = db.group(gid);
  if (!group || group->name != user->name) return false;
  if (!std::all_of(group->members.begin(), group->members.end(), [&](const std::string& m) { return m == user->name; }))
    return false;
  const auto primary = db.primary_users(gid);
  return primary && std::all_of(primary->begin(), primary->end(), [&](uid_t u) { return u == uid; });
}

bool passwd_sources_list_all(std::string_view conf) {
  bool listable = true;
  std::size_t pos = 0;
  while (pos < conf.size()) {
    std::size_t end = conf.find('\n', pos);
    if (end == std::string_view::npos) end = conf.size();
    std::string_view line = conf.substr(pos, end - pos);
    pos = end + 1;
    line = line.substr(0, line.find('#'));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view database = line.substr(0, colon);
    const std::size_t first = database.find_first_not_of(" \t");
    database = first == std::string_view::npos ? std::string_view{} : database.substr(first);
    if (database.substr(0, database.find_first_of(" \t")) != "passwd") continue;
    // Sources, with the actions between them in brackets.
    std::string_view rest = line.substr(colon + 1);
    for (;;) {
      const std::size_t start = rest.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      rest = rest.substr(start);
      if (rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        rest = rest.substr(close + 1);
        continue;
      }
      const std::size_t stop = std::min(rest.find_first_of(" \t\r["), rest.size());
      const std::string_view source = rest.substr(0, stop);
      if (source != "files" && source != "systemd") listable = false;
      rest = rest.substr(stop);
    }
  }
  return listable;
}

}  // namespace mc::store::detail
