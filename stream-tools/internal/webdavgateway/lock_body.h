#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_LOCK_BODY_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_LOCK_BODY_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace webdavgateway {

// A LOCK request's `lockinfo`: only exclusive write locks exist, so the owner's own character
// data is all that is kept.
struct LockInfo {
  std::string owner;
};

inline const base::Error& ErrInvalidLockBody = base::Sentinel("invalid lock request body");

// Parses a non-blank LOCK body, namespace-aware: exactly one DAV: lockinfo with an exclusive
// lockscope, no shared one, and a write locktype. Document type declarations are refused, so no
// entity is ever expanded; the caller bounds the size.
base::Result<LockInfo> ParseLockBody(std::string_view body);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_LOCK_BODY_H_
