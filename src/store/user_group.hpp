// Whether a group is one user's alone. Debian and Ubuntu give every user a private
// group, so under their umask 002 a folder the user makes is group-writable and still
// nobody else's to write: the rule Debian's OpenSSH applies to ~/.ssh. The answer is
// "yes" only when the databases say so for certain; anything they cannot tell is "no".
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mc::store::detail {

struct UserEntry {
  std::string name;
  gid_t primary_group = 0;
};

struct GroupEntry {
  std::string name;
  std::vector<std::string> members;  // the group's own member list
};

// The user and group databases as the rule asks them. Each gives nullopt when the
// look-up fails or finds nothing.
struct UserDatabase {
  std::function<std::optional<UserEntry>(uid_t)> user;
  std::function<std::optional<GroupEntry>(gid_t)> group;
  // Every user whose primary group it is; nullopt when the walk fails or the database
  // has a source that does not list all its users (directory services mostly do not).
  std::function<std::optional<std::vector<uid_t>>(gid_t)> primary_users;
};

// This system's databases.
const UserDatabase& system_user_database();

// The Debian user-private-group convention: the group is the user's primary group,
// carries the user's name, lists no member but the user, and is no other user's
// primary group.
bool private_group_of(gid_t gid, uid_t uid, const UserDatabase& db = system_user_database());

// Whether every source that nsswitch.conf names for the passwd database can list all
// its users ("files" and "systemd"); a text without a passwd line means "files".
bool passwd_sources_list_all(std::string_view nsswitch_conf);

}  // namespace mc::store::detail
