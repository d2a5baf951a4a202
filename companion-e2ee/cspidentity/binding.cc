/*
 * Builds, checks, compares and names public identity bindings. NewBinding fills in the derived
 * fields and then relies on Validate for every rule but the sign of the time. BindingLocator
 * validates again, since a Binding is a plain struct that may have been decoded or edited since.
 */
#include "companion-e2ee/cspidentity/binding.h"

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspidentity/identity_text.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/join_fingerprint.h"
#include "companion-e2ee/cspwire/label.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspidentity {

namespace {

bool IsKind(std::string_view kind) {
  return kind == kKindCompanion || kind == kKindAgent || kind == kKindMobile;
}

}  // namespace

base::Status Binding::Validate() const {
  // Zero is refused as a generation, so a binding whose generation was never set cannot pass.
  if (Domain != kBindingDomain || !Realm.Validate() || !IsKind(Kind) || !PublicID.Validate() ||
      !validIdentityText(DisplayName, 1, 128) || IdentityKey.size() != 32 ||
      Fingerprint.size() != 32 || Generation == 0 || RegisteredAtMS > continuous::kMaxUnixMS) {
    return base::Fail(ErrBindingRejected);
  }
  // Recomputed from the key, so neither key nor fingerprint can be replaced alone.
  auto fingerprint = cspwire::JoinFingerprint(IdentityKey);
  if (!fingerprint || !base::ConstantTimeEqual(*fingerprint, Fingerprint)) {
    return base::Fail(ErrFingerprintRejected);
  }
  return base::Ok();
}

bool Binding::Equal(const Binding& other) const {
  // Both byte comparisons run whatever the other fields say, so the time taken does not tell
  // which field differed.
  const bool key_equal = base::ConstantTimeEqual(IdentityKey, other.IdentityKey);
  const bool fingerprint_equal = base::ConstantTimeEqual(Fingerprint, other.Fingerprint);
  return Domain == other.Domain && Realm == other.Realm && Kind == other.Kind &&
         PublicID == other.PublicID && DisplayName == other.DisplayName && key_equal &&
         fingerprint_equal && Generation == other.Generation &&
         RegisteredAtMS == other.RegisteredAtMS;
}

// 256 bits at five a character take 52 characters, the last carrying a single bit.
std::string Binding::FingerprintText() const { return base::Base32Encode(Fingerprint); }

base::Result<Binding> NewBinding(const Realm& realm, std::string_view kind, PublicID public_id,
                                 std::string_view display_name, base::ByteSpan identity_key,
                                 uint64_t generation,
                                 std::chrono::system_clock::time_point registered_at) {
  // Floor rounds towards the past: half a millisecond before 1970 becomes -1 and is refused, where
  // truncation would give 0 and pass.
  const int64_t ms =
      std::chrono::floor<std::chrono::milliseconds>(registered_at.time_since_epoch()).count();
  // A time before 1970 has no unsigned millisecond form.
  if (ms < 0) return base::Fail(ErrBindingRejected);
  Binding binding;
  binding.Domain = std::string(kBindingDomain);
  binding.Realm = realm;
  binding.Kind = std::string(kind);
  binding.PublicID = public_id;
  binding.DisplayName = std::string(display_name);
  binding.IdentityKey = cspwire::ByteString(identity_key);
  // A failure here is not reported at once; the fingerprint stays empty and Validate refuses its
  // length.
  if (auto fingerprint = cspwire::JoinFingerprint(identity_key)) {
    binding.Fingerprint = cspwire::ByteString(*fingerprint);
  }
  binding.Generation = generation;
  binding.RegisteredAtMS = static_cast<uint64_t>(ms);
  TW_RETURN_IF_ERROR(binding.Validate());
  return binding;
}

base::Result<std::string> BindingLocator(const Binding& binding) {
  // Both validation errors become the one locator error.
  if (!binding.Validate()) return base::Fail(ErrLocatorBindingRejected);
  base::SecureBytes input;
  base::Append(input, base::AsBytes(kLocatorLabel));
  // The zero byte marks where the label ends and the encoding begins.
  input.push_back(0x00);
  TW_RETURN_IF_ERROR(cspwire::MarshalExactTo(binding, input));
  return base::HexEncode(primitives::Sha256(input));
}

}  // namespace cspidentity
