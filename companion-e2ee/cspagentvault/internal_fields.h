#ifndef COMPANION_E2EE_CSPAGENTVAULT_INTERNAL_FIELDS_H_
#define COMPANION_E2EE_CSPAGENTVAULT_INTERNAL_FIELDS_H_

// Field checks, copies and wipes that the vault's sources share; not part of its interface.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "companion-e2ee/cspagentvault/credential.h"
#include "companion-e2ee/cspvault/store.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspagentvault::detail {

// The largest millisecond time a record may carry: it must fit a signed 64-bit number.
inline constexpr uint64_t kMaxTime = (uint64_t{1} << 63) - 1;

// Present and exactly `size` bytes long.
inline bool Exactly(const cspwire::ByteString& bytes, size_t size) {
  return !bytes.IsNull() && bytes.size() == size;
}

// Constant time once the lengths agree.
inline bool Same(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

// For fields that are not secret.
inline bool PlainEqual(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

inline base::Bytes Copy(const cspwire::ByteString& bytes) {
  return base::Bytes(bytes.begin(), bytes.end());
}

// The first 32 bytes, zero-filled when there are fewer.
inline Id Array32Of(base::ByteSpan bytes) {
  Id out{};
  std::copy_n(bytes.begin(), std::min<size_t>(32, bytes.size()), out.begin());
  return out;
}

// The bytes when there are exactly 32 of them, else all zeros.
inline Id IdOfExact32(const cspwire::ByteString& bytes) {
  Id out{};
  if (bytes.size() == 32) std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Overwrites and empties a field; a null field stays null.
inline void WipeField(cspwire::ByteString& field) {
  if (field.IsNull()) return;
  base::SecureBytes& bytes = field.Mutable();
  base::Wipe(base::MutableByteSpan(bytes.data(), bytes.size()));
  bytes.clear();
}

inline void WipeRecord(std::optional<cspvault::LoadedRecord>& record) {
  if (!record) return;
  base::Wipe(base::MutableByteSpan(record->Plaintext.data(), record->Plaintext.size()));
  record.reset();
}

// What a transaction expects of the live record `record` at `id`.
inline cspvault::Expectation Expect(const Id& id, const cspvault::LoadedRecord& record) {
  return cspvault::Expectation{id, true, record.AAD.RecordGeneration, record.Digest};
}

// Clears a record holding secrets on every way out of the scope that holds it.
template <typename Record, void (*Clear)(Record*)>
class Clearing {
 public:
  explicit Clearing(Record& record) : record_(record) {}
  ~Clearing() { Clear(&record_); }
  Clearing(const Clearing&) = delete;
  Clearing& operator=(const Clearing&) = delete;

 private:
  Record& record_;
};
using CredentialWiper = Clearing<Credential, clearCredential>;

}  // namespace cspagentvault::detail

#endif  // COMPANION_E2EE_CSPAGENTVAULT_INTERNAL_FIELDS_H_
