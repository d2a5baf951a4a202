#ifndef COMPANION_E2EE_CSPAGENTVAULT_PREPARED_STORE_FIXTURE_H_
#define COMPANION_E2EE_CSPAGENTVAULT_PREPARED_STORE_FIXTURE_H_

// The agent credential store over a real portable vault, with the enrolment chains of the shared
// test Companion and direct writes of prepared records for setting up a case.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>

#include "companion-e2ee/cspagentvault/prepared_fixture.h"
#include "companion-e2ee/cspagentvault/store_fixture.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspagentvault::testing {

// Changes the first byte of a field that a check covers.
inline void Flip(cspwire::ByteString& field) { field.Mutable()[0] ^= 0x01; }

// The first 32 bytes, zero-filled when there are fewer.
inline Id Array32(base::ByteSpan bytes) {
  Id out{};
  std::copy_n(bytes.begin(), std::min<size_t>(32, bytes.size()), out.begin());
  return out;
}

// Chain `n` of `generation` whose RouteSet the Companion's post-Join signer made. Enrolments are
// costly; each test program makes each kind once.
inline const Chain& Signed(size_t n, uint64_t generation = 1) {
  static auto* pool = new std::map<std::pair<size_t, uint64_t>, Chain>();
  auto it = pool->find({n, generation});
  if (it == pool->end()) {
    it = pool->emplace(std::pair{n, generation},
                       Enrolments::Get().Make({.generation = generation, .signed_route_set = true}))
             .first;
  }
  return it->second;
}

class PreparedStoreFixture : public AgentVaultFixture {
 public:
  Enrolments& enrolments() { return Enrolments::Get(); }
  cspvault::WallTime Now() const { return AtMS(kChainNowMS); }

  // A new store over the reopened vault, as after a process restart.
  void Restart() {
    Close();
    Open();
  }

  bool Has(const Id& id) const { return vault_->Get(id).has_value(); }
  void Delete(const Id& id) {
    cspvault::Transaction t;
    t.Deletes.push_back(id);
    ASSERT_TRUE(vault_->Commit(t));
  }
  void PutRequest(const Chain& c) {
    Put(preparedRequestID(c.enrollment_id), kPreparedRequestPurpose, c.request_bytes);
  }
  void PutUpload(const Chain& c) {
    auto bytes = cspwire::MarshalExact(c.upload);
    ASSERT_TRUE(bytes);
    Put(preparedUploadID(c.enrollment_id), kPreparedUploadPurpose, *bytes);
  }
  void PutPair(const Chain& c) {
    PutRequest(c);
    PutUpload(c);
  }
  // Both records saved by this store, so the enrolment is live in this process.
  void SavePair(const Chain& c) {
    auto request = store_->SavePreparedRequest(c.request, Now());
    ASSERT_TRUE(request) << request.error().Message();
    auto upload = store_->SavePreparedUpload(c.enrollment_id, c.upload, Now());
    ASSERT_TRUE(upload) << upload.error().Message();
  }
  size_t PreparedTombstones() const {
    size_t n = 0;
    for (const auto& t : vault_->Manifest().Tombstones) {
      n += t.Purpose == kPreparedRequestPurpose || t.Purpose == kPreparedUploadPurpose;
    }
    return n;
  }
  // The head of the chains' agent and Companion.
  Id AgentHeadID() { return HeadIDOf(enrolments().agent(), enrolments().companion_binding()); }
  cspcredentialhead::Head EmptyAgentHead() {
    return EmptyHeadOf(enrolments().agent(), enrolments().companion_binding());
  }
  void PutAgentHead(const cspcredentialhead::Head& head) { PutHeadAt(AgentHeadID(), head); }
  std::optional<cspcredentialhead::Head> AgentHead() { return HeadAt(AgentHeadID()); }
};

}  // namespace cspagentvault::testing

#endif  // COMPANION_E2EE_CSPAGENTVAULT_PREPARED_STORE_FIXTURE_H_
