// Whether a group is one user's alone. Debian and Ubuntu give every user a private
// group, so under their umask 002 a folder the user makes is group-writable and still
// nobody else's to write: the rule Debian's OpenSSH applies to ~/.ssh.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mc::store::detail {

struct GroupMembers {
  std::vector<uid_t> primary;       // the users whose primary group it is
  std::vector<std::string> listed;  // the group's own member list
};

// True when the group has a member and every member is the user `uid`, named `name`.
// A group without members is no private group: such groups serve set-group-id programs.
bool group_of_user_alone(const GroupMembers& members, uid_t uid, const std::string& name);

// The same, with the members from the user and group databases; false when the group
// or the user cannot be found there.
bool private_group_of(gid_t gid, uid_t uid);

}  // namespace mc::store::detail
