// Feeds arbitrary plaintexts to the connection-attempt namespace as a tampered vault would hold
// them: whatever `load` accepts must keep every rule, and nothing may crash or read out of bounds.
//
// Input: a mode byte, then records of [selector, length (2 bytes, big-endian), plaintext]. The
// selector's low bits pick one of the 34 record IDs (or a foreign one), bit 6 a schema version of
// 2, bit 7 the chunk purpose whatever the ID. In mode 1 the index's descriptors and metadata
// length are made to prove the given chunks, so the fuzzer reaches the chunks themselves (it
// cannot find SHA-256 digests).

#include <cstdlib>
#include <memory>

#include "base/primitives/hash.h"
#include "companion-e2ee/csplinkruntime/connection_attempt_store.h"
#include "companion-e2ee/cspvault/remembered_stretch.h"
#include "companion-e2ee/cspvault/test_dir.h"
#include "companion-e2ee/cspwire/exact.h"

namespace {

using csplinkruntime::Id;

struct World {
  cspvault::testDir dir;
  std::unique_ptr<cspvault::Store> vault;
  std::unique_ptr<csplinkruntime::connectionAttemptStore> store;
  std::vector<Id> ids;
  Id package{};
};

World& TheWorld() {
  static World* w = [] {
    auto* w = new World();
    cspvault::storeOptions options;
    options.stretch = cspvault::RememberedArgon2id();
    auto vault = cspvault::createWithRootIO(
        w->dir / "vault", std::make_shared<cspvault::pathVaultRootIO>(w->dir / "vault"),
        "correct horse battery staple", cspvault::WallTime(std::chrono::seconds(1767225600)), {},
        options);
    if (!vault) std::abort();
    w->vault = std::move(*vault);
    Id boot{};
    boot.fill(0xB0);
    auto store = csplinkruntime::newConnectionAttemptStore(w->vault.get(), nullptr, boot);
    if (!store) std::abort();
    w->store = std::move(*store);
    w->ids = w->store->allRecordIDs();
    const auto header = w->vault->Header();
    std::copy(header.PackageID.begin(), header.PackageID.end(), w->package.begin());
    return w;
  }();
  return *w;
}

std::string_view PurposeOf(size_t index) {
  if (index == 0) return csplinkruntime::kIntakePurpose;
  if (index == 1) return csplinkruntime::kAttemptIndexPurpose;
  return csplinkruntime::kAttemptChunkPurpose;
}

// Makes the index prove the chunks it was given.
void ProveChunks(World& w, cspvault::CoherentSelectedSnapshot& s) {
  auto index_it = s.Records.find(w.ids[1]);
  if (index_it == s.Records.end()) return;
  csplinkruntime::connectionAttemptIndex index;
  if (!cspwire::UnmarshalExact(index_it->second.Plaintext, index) ||
      index.Chunks.size() != csplinkruntime::kChunkSlots) {
    return;
  }
  uint64_t sum = 0;
  for (size_t slot = 0; slot < csplinkruntime::kChunkSlots; ++slot) {
    auto chunk = s.Records.find(w.ids[2 + slot]);
    if (chunk == s.Records.end()) return;
    auto& d = index.Chunks[slot];
    d.RecordID = w.ids[2 + slot];
    d.PlaintextLength = chunk->second.Plaintext.size();
    d.PlaintextSHA256 = primitives::Sha256(chunk->second.Plaintext);
    sum += chunk->second.Plaintext.size();
  }
  for (int round = 0; round < 4; ++round) {
    auto encoded = cspwire::MarshalExact(index);
    if (!encoded) return;
    if (encoded->size() + sum == index.EncodedMetadataBytes) break;
    index.EncodedMetadataBytes = encoded->size() + sum;
  }
  auto encoded = cspwire::MarshalExact(index);
  if (encoded) index_it->second.Plaintext.assign(encoded->begin(), encoded->end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  if (size < 1) return 0;
  const bool prove = (data[0] & 1) != 0;
  cspvault::CoherentSelectedSnapshot s;
  size_t at = 1;
  while (at + 3 <= size) {
    const uint8_t selector = data[at];
    const size_t length = (size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    if (length > size - at) break;
    const size_t index = (selector & 0x3F) % 35;
    Id id{};
    id.fill(0xEE);
    if (index < 34) id = w.ids[index];
    const std::string purpose(selector & 0x80 ? csplinkruntime::kAttemptChunkPurpose
                                              : PurposeOf(index < 34 ? index : 2));
    const uint64_t schema = selector & 0x40 ? 2 : 1;
    cspvault::LoadedRecord record;
    record.AAD.Domain = std::string(cspvault::kRecordDomain);
    record.AAD.Version = 1;
    record.AAD.PackageID = cspwire::ByteString(w.package);
    record.AAD.RecordID = cspwire::ByteString(id);
    record.AAD.Purpose = purpose;
    record.AAD.SchemaVersion = schema;
    record.AAD.RecordGeneration = 1;
    record.Plaintext.assign(data + at, data + at + length);
    record.Digest = primitives::Sha256(record.Plaintext);
    at += length;
    s.Records[id] = std::move(record);
  }
  if (prove) ProveChunks(w, s);
  for (const auto& [id, record] : s.Records) {
    cspvault::ManifestEntry entry;
    entry.RecordID = cspwire::ByteString(id);
    entry.Purpose = record.AAD.Purpose;
    entry.SchemaVersion = record.AAD.SchemaVersion;
    entry.RecordGeneration = 1;
    entry.CommittedDigest = cspwire::ByteString(record.Digest);
    s.Manifest.Entries.push_back(std::move(entry));
  }
  const auto stored = s.Records;
  auto loaded = w.store->decodeNamespace(std::move(s));
  if (!loaded) return 0;
  // What loads keeps the rules: its intake set is exactly what is stored, and the attempts
  // encode again as a graph.
  if (loaded->intakeExists) {
    auto again = w.store->encodeIntakeSet(loaded->intakes);
    if (!again || *again != stored.at(w.ids[0]).Plaintext) std::abort();
  }
  if (loaded->attemptsExist && !csplinkruntime::validateAttemptSequence(loaded->attempts)) {
    std::abort();
  }
  return 0;
}
