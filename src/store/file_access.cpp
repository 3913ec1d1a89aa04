#include "store/file_access.hpp"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <type_traits>

namespace mc::store::detail {

namespace {

Failure errno_failure(int err) { return fail(std::system_category().message(err), err); }

struct AclFree {
  void operator()(void* p) const { ::acl_free(p); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

bool without_acls(int err) { return err == ENOTSUP || err == ENOSYS; }

}  // namespace

Result<bool> acl_lets_others_write(int fd, uid_t owner) {
  Acl acl(::acl_get_fd(fd));
  if (!acl) {
    if (without_acls(errno)) return false;
    return errno_failure(errno);
  }
  bool named = false;
  bool named_write = false;
  bool mask_write = false;
  acl_entry_t entry;
  int more = ::acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &entry);
  for (; more == 1; more = ::acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &perms) != 0) return errno_failure(errno);
    const int write = ::acl_get_perm(perms, ACL_WRITE);
    if (write < 0) return errno_failure(errno);
    if (tag == ACL_MASK) {
      mask_write = write == 1;
    } else if (tag == ACL_USER || tag == ACL_GROUP) {
      if (tag == ACL_USER) {
        std::unique_ptr<uid_t, AclFree> who(static_cast<uid_t*>(::acl_get_qualifier(entry)));
        if (!who) return errno_failure(errno);
        if (*who == owner) continue;  // the owner's rights, written twice
      }
      named = true;
      named_write = named_write || write == 1;
    }
  }
  if (more < 0) return errno_failure(errno);
  return named_write || (named && mask_write);
}

Status drop_extended_acl(int fd) {
  Acl acl(::acl_get_fd(fd));
  if (!acl) {
    if (without_acls(errno)) return done();
    return errno_failure(errno);
  }
  if (::acl_equiv_mode(acl.get(), nullptr) == 0) return done();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_failure(errno);
  Acl plain(::acl_from_mode(st.st_mode & 07777));
  if (!plain || ::acl_set_fd(fd, plain.get()) != 0) return errno_failure(errno);
  return done();
}

}  // namespace mc::store::detail
