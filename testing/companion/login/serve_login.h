#ifndef TESTING_COMPANION_LOGIN_SERVE_LOGIN_H_
#define TESTING_COMPANION_LOGIN_SERVE_LOGIN_H_

#include "base/io.h"
#include "base/result.h"
#include "testing/companion/login/companion_login.h"

namespace companionlogin {

// Runs the Companion's side of a whole login over a stream: intent (0x31) in, offer (0x32) out,
// KE1 (0x33) in, KE2 (0x34) out, KE3 (0x35) in, then the confirmations in secure frames (0x36).
// The login keeps its channel afterwards.
base::Status ServeLogin(CompanionLogin& login, base::Reader& reader, base::Writer& writer);

}  // namespace companionlogin

#endif  // TESTING_COMPANION_LOGIN_SERVE_LOGIN_H_
