#ifndef TESTING_COMPANION_LOGIN_LOGIN_COMPANION_H_
#define TESTING_COMPANION_LOGIN_LOGIN_COMPANION_H_

// The Companion's side of enrolment and login for the agent's tests: its OPAQUE server setup, the
// credentials enrolled with it, and one run object per enrolment or login. It is built from the
// protocol's definition, the wire codec and the OPAQUE engine's server half alone, never from the
// agent's code, and checks everything the agent sends as a real Companion would.
//
//   companionlogin::LoginCompanion companion(companion::CompanionIdentity{}, random);
//   auto enrollment = companion.BeginEnrollment(join_context, {.now_ms = now});
//   ... Consent(), AcceptRequest(), AcceptUpload(), AcceptAck() ...
//   auto login = companion.BeginLogin({.now_ms = now});
//   std::thread t([&] { status = companionlogin::ServeLogin(*login, reader, writer); });
//
// One task uses a LoginCompanion and its runs at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/primitives/ed25519.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/internal/opaque/server_setup.h"
#include "testing/companion/join_options.h"

namespace companionlogin {

class CompanionEnrollment;
class CompanionLogin;
struct EnrollmentOptions;
struct LoginOptions;

using Id = std::array<uint8_t, 32>;

// What the Companion learnt from the join that the enrolment follows.
struct JoinContext {
  Id TranscriptHash{};
  Id OfferID{};
  Id EffectiveGrantDigest{};
  std::string Realm;
  std::string AgentPublicID;  // wire text
  std::string AgentDisplayName;
  Id AgentPublicKey{};
  Id AgentFingerprint{};
  // The join's 32-byte agent confirmation key, which authenticates the enrolment's last message.
  base::SecretArray<32> AgentConfirmationKey;
};

// One credential as the Companion keeps it after it issued the receipt.
struct EnrolledCredential {
  base::Bytes ClientIdentity, ServerIdentity, Context;
  Id CredentialIdentifier{};
  uint64_t CredentialGeneration = 0;
  Id EnrollmentID{}, LoginHandle{}, ConsentRecordHash{}, EffectiveGrantDigest{}, AttachmentID{},
      BindingRecordHash{}, ClientCommitNonce{};
  base::SecureBytes Record;
  base::Bytes Receipt;
  Id ReceiptHash{};
  bool Acknowledged = false;
  // The agent as the join introduced it.
  std::string Realm, AgentPublicID, AgentDisplayName;
  Id AgentPublicKey{};
  // The channel slot of the latest login and its generation (0 before the first).
  Id ChannelSlotID{};
  uint64_t ChannelGeneration = 0;
};

class LoginCompanion {
 public:
  // Server secrets, identifiers and nonces come from `random`, which must outlive every run.
  LoginCompanion(companion::CompanionIdentity identity, base::RandomSource& random);
  LoginCompanion(const LoginCompanion&) = delete;
  LoginCompanion& operator=(const LoginCompanion&) = delete;
  ~LoginCompanion();

  const companion::CompanionIdentity& identity() const { return identity_; }
  const primitives::Ed25519PublicKey& PublicKey() const { return keys_.public_key; }
  Id Fingerprint() const;
  uint64_t ServerSetupGeneration() const { return setup_generation_; }
  const Id& ServerSetupID() const { return setup_id_; }

  std::unique_ptr<CompanionEnrollment> BeginEnrollment(JoinContext join, EnrollmentOptions options);
  std::unique_ptr<CompanionLogin> BeginLogin(LoginOptions options);

  EnrolledCredential* FindByLoginHandle(base::ByteSpan handle);
  EnrolledCredential* FindByEnrollment(base::ByteSpan enrollment_id);
  const std::vector<EnrolledCredential>& credentials() const { return credentials_; }

 private:
  friend class CompanionEnrollment;
  friend class CompanionLogin;

  companion::CompanionIdentity identity_;
  primitives::Ed25519KeyPair keys_;
  base::RandomSource* random_;
  std::optional<opaque::ServerSetup> setup_;
  uint64_t setup_generation_ = 1;
  Id setup_id_{};
  std::vector<EnrolledCredential> credentials_;
};

}  // namespace companionlogin

#endif  // TESTING_COMPANION_LOGIN_LOGIN_COMPANION_H_
