/*
 * Turns a Deployment into its verified profile, connection and trust, in that order, and aborts
 * with a message at the first step that fails, so a caller need not check the result.
 */
#include "testing/trust/verified_deployment.h"

#include <cstdio>
#include <cstdlib>

namespace trust {

namespace {

[[noreturn]] void Fatal(const char* what, const base::Error& error) {
  std::fprintf(stderr, "trust deployment: %s: %s\n", what, error.Message().c_str());
  std::abort();
}

}  // namespace

VerifiedDeployment VerifyDeployment(const Deployment& d, int64_t continuous_reading) {
  VerifiedDeployment v;
  auto profile = cspconnectioninfo::ParseArtifactTrustProfile(d.profile_bytes);
  if (!profile) Fatal("profile", profile.error());
  v.profile = *profile;
  auto connection = cspconnectioninfo::VerifyCopyAt(d.copy_text, d.now_ms, continuous_reading);
  if (!connection) Fatal("copy text", connection.error());
  v.connection = *connection;
  // Comes last because it needs both earlier results; like the copy text, it is judged at
  // d.now_ms, not at the current time.
  auto trust = cspconnectioninfo::VerifyArtifactTrust(v.connection, v.profile,
                                                      d.profile.ProductRole, d.now_ms);
  if (!trust) Fatal("artifact trust", trust.error());
  v.trust = *trust;
  return v;
}

}  // namespace trust
