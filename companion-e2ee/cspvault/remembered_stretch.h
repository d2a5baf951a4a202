#ifndef COMPANION_E2EE_CSPVAULT_REMEMBERED_STRETCH_H_
#define COMPANION_E2EE_CSPVAULT_REMEMBERED_STRETCH_H_

#include "companion-e2ee/cspvault/keys.h"

namespace cspvault {

// The vault's real Argon2id stretch, run once per passphrase and salt in this process and then
// remembered, so that tests can open copies of one vault many times with unchanged parameters.
// Tests only: it keeps master keys in memory for the life of the process.
PassphraseStretch RememberedArgon2id();

// How many times the remembered stretch really ran Argon2id.
size_t RememberedArgon2idRuns();

}  // namespace cspvault

#endif  // COMPANION_E2EE_CSPVAULT_REMEMBERED_STRETCH_H_
