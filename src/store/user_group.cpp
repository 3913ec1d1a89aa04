#include "store/user_group.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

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

std::optional<std::string> user_name(uid_t uid) {
  std::vector<char> buf = buffer_for(_SC_GETPW_R_SIZE_MAX);
  passwd pw{};
  passwd* found = nullptr;
  int err = with_buffer(buf, [&](char* b, std::size_t n) { return ::getpwuid_r(uid, &pw, b, n, &found); });
  if (err != 0 || !found || !found->pw_name) return std::nullopt;
  return std::string(found->pw_name);
}

std::optional<std::vector<std::string>> listed_members(gid_t gid) {
  std::vector<char> buf = buffer_for(_SC_GETGR_R_SIZE_MAX);
  group gr{};
  group* found = nullptr;
  int err = with_buffer(buf, [&](char* b, std::size_t n) { return ::getgrgid_r(gid, &gr, b, n, &found); });
  if (err != 0 || !found) return std::nullopt;
  std::vector<std::string> names;
  for (char** m = found->gr_mem; m && *m; ++m) names.emplace_back(*m);
  return names;
}

// Every user of the database whose primary group is `gid`. The walk's position is
// shared by the whole process, hence the lock; after ERANGE the same entry comes again.
std::vector<uid_t> primary_users(gid_t gid) {
  static std::mutex walk;
  std::lock_guard lock(walk);
  std::vector<uid_t> users;
  std::vector<char> buf(16 * 1024);
  ::setpwent();
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int err = with_buffer(buf, [&](char* b, std::size_t n) { return ::getpwent_r(&pw, b, n, &found); });
    if (err != 0 || !found) break;
    if (found->pw_gid == gid) users.push_back(found->pw_uid);
  }
  ::endpwent();
  return users;
}

}  // namespace

bool group_of_user_alone(const GroupMembers& members, uid_t uid, const std::string& name) {
  if (members.primary.empty() && members.listed.empty()) return false;
  return std::all_of(members.primary.begin(), members.primary.end(), [&](uid_t u) { return u == uid; }) &&
         std::all_of(members.listed.begin(), members.listed.end(), [&](const std::string& n) { return n == name; });
}

bool private_group_of(gid_t gid, uid_t uid) {
  auto name = user_name(uid);
  auto listed = listed_members(gid);
  if (!name || !listed) return false;
  return group_of_user_alone(GroupMembers{primary_users(gid), std::move(*listed)}, uid, *name);
}

}  // namespace mc::store::detail
