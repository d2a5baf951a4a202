#ifndef COMPANION_E2EE_CSPLINKRUNTIME_FAKE_IDENTITY_REGISTRY_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_FAKE_IDENTITY_REGISTRY_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companion-e2ee/csplinkruntime/first_join.h"

namespace csplinkruntime {

// An identity Registry in memory: it issues challenges, checks the signatures of claims and
// lookups for its audience, registers a claim's binding once, and answers lookups from what it
// holds. Tests plant a binding of their own (`Hold`), fail an operation, or edit what a commit
// returns. Every call is recorded by its operation name and action.
class FakeIdentityRegistry final : public IdentityRegistry {
 public:
  explicit FakeIdentityRegistry(std::string audience = "tw-registry-test")
      : audience_(std::move(audience)) {}

  base::Result<cspregistryv2::IdentityChallenge> Challenge(
      const base::Context& ctx, const cspidentity::Realm& realm, std::string_view action,
      cspidentity::PublicID public_id) override;
  base::Result<cspidentity::Binding> Commit(const base::Context& ctx,
                                            const cspregistryv2::SignedClaim& claim) override;
  base::Result<cspidentity::Binding> Lookup(const base::Context& ctx,
                                            const cspregistryv2::SignedLookup& lookup) override;
  base::Result<base::Bytes> ResolveJoinBinding(const base::Context& ctx,
                                               base::ByteSpan request) override;

  void Hold(const cspidentity::Binding& binding);
  // Fails every later call of `operation` ("challenge:lookup", "commit", ...).
  void Fail(std::string operation);
  std::function<void(cspidentity::Binding&)> edit_commit;

  std::vector<std::string> Calls() const;

 private:
  bool failing(const std::string& operation);

  const std::string audience_;
  mutable std::mutex mu_;
  std::map<uint32_t, cspidentity::Binding> held_;
  std::vector<std::string> failing_;
  std::vector<std::string> calls_;
  uint8_t nonce_ = 0;
};

// Counts the calls that pass through it to another registry.
class RecordingIdentityRegistry final : public IdentityRegistry {
 public:
  explicit RecordingIdentityRegistry(std::shared_ptr<IdentityRegistry> inner)
      : inner_(std::move(inner)) {}

  base::Result<cspregistryv2::IdentityChallenge> Challenge(
      const base::Context& ctx, const cspidentity::Realm& realm, std::string_view action,
      cspidentity::PublicID public_id) override;
  base::Result<cspidentity::Binding> Commit(const base::Context& ctx,
                                            const cspregistryv2::SignedClaim& claim) override;
  base::Result<cspidentity::Binding> Lookup(const base::Context& ctx,
                                            const cspregistryv2::SignedLookup& lookup) override;
  base::Result<base::Bytes> ResolveJoinBinding(const base::Context& ctx,
                                               base::ByteSpan request) override;

  std::vector<std::string> Calls() const;

 private:
  void record(std::string call);
  std::shared_ptr<IdentityRegistry> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_FAKE_IDENTITY_REGISTRY_H_
