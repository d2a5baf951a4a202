#ifndef COMPANION_E2EE_CSPVAULT_TEST_KEYS_H_
#define COMPANION_E2EE_CSPVAULT_TEST_KEYS_H_

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "companion-e2ee/cspvault/formats.h"
#include "companion-e2ee/cspvault/keys.h"

namespace cspvault {

// A valid header whose package id and salt are filled with `seed`.
Header TestHeader(uint8_t seed = 1);

// Keys of `header` from a fast stand-in for Argon2id (SHA-256 of passphrase and salt), for tests
// of the formats that do not need the real stretch.
std::unique_ptr<Keys> TestKeys(const Header& header, std::string_view passphrase = "correct horse");

}  // namespace cspvault

#endif  // COMPANION_E2EE_CSPVAULT_TEST_KEYS_H_
