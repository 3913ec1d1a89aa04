// Who besides its owner may write to a file, as its POSIX access ACL says. With an
// ACL the group bits of the mode are its mask, not the owning group's rights.
#pragma once

#include <sys/types.h>

#include "core/result.hpp"

namespace mc::store::detail {

// Whether the open file's access ACL names users other than `owner`, or groups, with
// write, or carries such named entries under a mask with write. False for a file
// without an extended ACL and on a file system without ACLs. A failure carries the
// system's text.
Result<bool> acl_lets_others_write(int fd, uid_t owner);

// Takes away an extended access ACL the file inherited from its folder's default
// one, so that its mode says all.
Status drop_extended_acl(int fd);

}  // namespace mc::store::detail
