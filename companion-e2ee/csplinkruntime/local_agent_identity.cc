/*
 * Keeps the package's one agent identity, an Ed25519 key and the binding that names it, as a
 * single vault record under a fixed ID. EnsureAgentIdentity returns the stored identity or creates
 * and commits one, while the other accessors only read. Both paths pass stored bytes through
 * decodeLocalAgentIdentity, so a binding or key is handed out only after the whole record has been
 * checked. identityMu_ is held from the lookup to the commit, so two callers on one package cannot
 * both find nothing and create.
 */
#include "companion-e2ee/csplinkruntime/local_agent_identity.h"

#include <chrono>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csplinkruntime {
namespace {

const base::Error& ErrAgentIdentityVaultUnavailable =
    base::Sentinel("portable Link Agent identity Vault unavailable");
const base::Error& ErrAgentIdentityExpectation =
    base::Sentinel("portable Link Agent identity expectation rejected");
const base::Error& ErrAgentIdentityNewConfiguration =
    base::Sentinel("new portable Link Agent identity configuration rejected");
const base::Error& ErrAgentIdentityClock =
    base::Sentinel("portable Link Agent identity clock rejected");
const base::Error& ErrAgentIdentityUnavailable =
    base::Sentinel("portable Link Agent identity unavailable");
// Kept apart from the record errors: the vault returned nothing under the ID, so there was nothing
// to decode.
const base::Error& ErrAgentIdentityNotInitialized =
    base::Sentinel("portable Link Agent identity is not initialized");
const base::Error& ErrAgentIdentityMetadata =
    base::Sentinel("portable Link Agent identity metadata rejected");
const base::Error& ErrAgentIdentityRecord =
    base::Sentinel("portable Link Agent identity record rejected");
const base::Error& ErrAgentIdentityKeyBinding =
    base::Sentinel("portable Link Agent identity key binding rejected");

// An empty realm, a zero public ID or an empty display name in `config` expects nothing. A config
// with only the display name "a" thus accepts a stored identity of whatever realm and ID, as long
// as its name is "a".
bool matchesExpectation(const cspidentity::Binding& stored, const LocalIdentityConfig& config) {
  return (config.Realm.text().empty() || stored.Realm == config.Realm) &&
         (config.PublicID.value() == 0 || stored.PublicID == config.PublicID) &&
         (config.DisplayName.empty() || stored.DisplayName == config.DisplayName);
}

}  // namespace

// The ID depends on the label alone. With another label an existing record would no longer be
// found, and EnsureAgentIdentity would create a second identity.
const std::array<uint8_t, 32>& agentIdentityRecordID() {
  static const std::array<uint8_t, 32> id =
      primitives::Sha256(base::AsBytes(kAgentIdentityRecordLabel));
  return id;
}

// Metadata is checked before the plaintext is parsed. Only generation 1 passes: a record at
// generation 2 is refused even if its content is sound.
base::Result<agentIdentityKey> decodeLocalAgentIdentity(const cspvault::LoadedRecord& record) {
  if (record.AAD.Purpose != kAgentIdentityPurpose ||
      record.AAD.SchemaVersion != kAgentIdentitySchema || record.AAD.RecordGeneration != 1 ||
      !base::ConstantTimeEqual(record.AAD.RecordID, agentIdentityRecordID())) {
    return base::Fail(ErrAgentIdentityMetadata);
  }
  // The decoded record's byte strings wipe themselves.
  localAgentIdentityRecord decoded;
  // The length must be proven here, since the key is next copied into a 64-byte array and its
  // second half is read as the public key.
  if (!cspwire::UnmarshalExact(record.Plaintext, decoded) ||
      decoded.Domain != kAgentIdentityDomain || decoded.PrivateKey.size() != 64 ||
      decoded.CreatedAtMS == 0) {
    return base::Fail(ErrAgentIdentityRecord);
  }
  agentIdentityKey out{base::SecretArray<64>(decoded.PrivateKey.span()), {}};
  const base::ByteSpan public_half = base::ByteSpan(out.privateKey).subspan(32);
  // The binding is an encoding nested in the record, so it is parsed and validated by itself and
  // then tied to the rest: same creation millisecond, same public key. A valid binding of another
  // key fails on the last comparison.
  if (!cspwire::UnmarshalExact(decoded.Binding, out.binding) || !out.binding.Validate() ||
      out.binding.Kind != cspidentity::kKindAgent ||
      out.binding.RegisteredAtMS != decoded.CreatedAtMS ||
      !base::ConstantTimeEqual(out.binding.IdentityKey, public_half)) {
    return base::Fail(ErrAgentIdentityKeyBinding);
  }
  return out;
}

// The caller holds identityMu_.
base::Result<agentIdentityKey> LocalPackage::agentIdentityMaterialLocked() {
  std::optional<cspvault::LoadedRecord> loaded = vault_->Get(agentIdentityRecordID());
  if (!loaded) return base::Fail(ErrAgentIdentityNotInitialized);
  return decodeLocalAgentIdentity(*loaded);
}

base::Result<agentIdentityKey> LocalPackage::agentIdentityMaterial() {
  if (vault_ == nullptr) return base::Fail(ErrAgentIdentityUnavailable);
  std::lock_guard lock(identityMu_);
  return agentIdentityMaterialLocked();
}

base::Result<cspidentity::Binding> LocalPackage::AgentIdentity() {
  TW_ASSIGN_OR_RETURN(agentIdentityKey material, agentIdentityMaterial());
  return material.binding;
}

// Repeated calls return the same binding; once a record exists, the clock and random source in
// `config` are not used.
base::Result<cspidentity::Binding> LocalPackage::EnsureAgentIdentity(
    const LocalIdentityConfig& config) {
  if (vault_ == nullptr) return base::Fail(ErrAgentIdentityVaultUnavailable);
  std::lock_guard lock(identityMu_);
  if (std::optional<cspvault::LoadedRecord> loaded = vault_->Get(agentIdentityRecordID())) {
    auto stored = decodeLocalAgentIdentity(*loaded);
    // A record that does not decode gives the same error as a mismatch, and stays in place rather
    // than being replaced by a new identity.
    if (!stored || !matchesExpectation(stored->binding, config)) {
      return base::Fail(ErrAgentIdentityExpectation);
    }
    return stored->binding;
  }
  // Needed only for creation: a lookup may leave both out. A zero public ID is still allowed here
  // and is drawn at random below.
  if (!config.Realm.Validate() || config.DisplayName.empty()) {
    return base::Fail(ErrAgentIdentityNewConfiguration);
  }
  const continuous::WallTime now = config.Now ? config.Now() : continuous::SystemWallClock().Now();
  const std::optional<uint64_t> created_ms = continuous::UsableUnixMS(now);
  if (!created_ms) return base::Fail(ErrAgentIdentityClock);
  base::RandomSource& random = config.Random ? *config.Random : base::SystemRandom();
  cspidentity::PublicID public_id = config.PublicID;
  if (public_id.value() == 0) {
    TW_ASSIGN_OR_RETURN(public_id, cspidentity::randomPublicID(&random));
  }
  base::SecretArray<32> seed;
  TW_RETURN_IF_ERROR(random.Fill(seed.span()));
  TW_ASSIGN_OR_RETURN(primitives::Ed25519KeyPair keys, primitives::Ed25519KeyPairFromSeed(seed));
  // Built from created_ms rather than `now`, so that the binding and the record carry the same
  // millisecond, which decoding demands.
  const auto registered = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(*created_ms)));
  TW_ASSIGN_OR_RETURN(cspidentity::Binding binding,
                      cspidentity::NewBinding(config.Realm, cspidentity::kKindAgent, public_id,
                                              config.DisplayName, keys.public_key, 1, registered));
  TW_ASSIGN_OR_RETURN(base::Bytes encoded_binding, cspwire::MarshalExact(binding));
  localAgentIdentityRecord record{std::string(kAgentIdentityDomain), encoded_binding,
                                  base::ByteSpan(keys.secret_key), *created_ms};
  auto encoded = cspwire::MarshalExact(record);
  if (!encoded) return base::Fail(encoded.error());
  cspvault::Put put{agentIdentityRecordID(), std::string(kAgentIdentityPurpose),
                    kAgentIdentitySchema, base::SecureBytes(encoded->begin(), encoded->end())};
  // This buffer holds the private key in the clear. It is wiped once `put` has its own copy and
  // before the commit, so a failed commit leaves no key here.
  base::Wipe(*encoded);
  cspvault::Transaction transaction;
  transaction.Puts.push_back(std::move(put));
  // A second writer of the same vault loses here rather than replace the identity.
  transaction.Expectations.push_back({agentIdentityRecordID(), false, 0, {}});
  transaction.Timestamp = now;
  // The binding is returned only once it is stored. After a failure the new key is dropped, and
  // the next call that finds no record generates another.
  TW_RETURN_IF_ERROR(vault_->Commit(transaction));
  return binding;
}

}  // namespace csplinkruntime
