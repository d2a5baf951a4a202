#ifndef TESTING_SHAREFS_UNPRIVILEGED_H_
#define TESTING_SHAREFS_UNPRIVILEGED_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace sharefs {

// The user and group that permission tests drop to.
inline constexpr uid_t kUnprivilegedUser = 65534;
inline constexpr gid_t kUnprivilegedGroup = 65534;

// Runs `body` in a forked child that has dropped every privilege to kUnprivilegedUser and returns
// the text that `body` returned. The tests run as root, where permission checks never refuse;
// this is how they reach the permission-denied paths. A child that cannot drop its privileges
// returns a text beginning with "setup failed".
std::string RunUnprivileged(const std::function<std::string()>& body);

// Gives `uid` the permissions `perms` (bits of 7) on `path` through a POSIX access control list,
// or through the default list of a directory when `default_acl` is set.
bool GrantUserAcl(const std::string& path, uid_t uid, int perms, bool default_acl);

}  // namespace sharefs

#endif  // TESTING_SHAREFS_UNPRIVILEGED_H_
