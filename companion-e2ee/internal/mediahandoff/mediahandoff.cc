/*
 * Turns granted TURN credentials into a participant whose lifetime is judged by Registry time
 * instead of the local wall clock. Capture checks the options, anchors the time, reads the current
 * time from that anchor, and only then checks and encodes the credentials. The same anchor goes
 * into the participant, so its receiver can work from the time base used here. Each refusal gives
 * the same error, and the encoded secrets are wiped on the paths that drop them.
 */
#include "companion-e2ee/internal/mediahandoff/mediahandoff.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "base/jsonrecord/tree.h"
#include "streaming-worker/continuous/owned_time.h"

namespace mediahandoff {
namespace {

using std::chrono::seconds;

// As long as kMaxLifetime, so the anchor's validity is no shorter than the longest remaining
// lifetime that Within accepts.
constexpr std::chrono::nanoseconds kAnchorValidity = seconds(600);
constexpr std::chrono::nanoseconds kMinLifetime = seconds(15);
constexpr std::chrono::nanoseconds kMaxLifetime = seconds(600);
constexpr std::chrono::nanoseconds kMinRenewAfter = seconds(1);
constexpr size_t kMaxSecret = 512;
constexpr size_t kMaxCredentialsJSON = 16384;

// Whether one PEM block of the text is a certificate that parses; other blocks are skipped.
bool HoldsCertificate(base::ByteSpan pem) {
  // The BIO reads the caller's bytes in place, so they must outlive it. The cast to int cannot
  // truncate, since ValidOptions checks kMaxRootsPEM first.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) return false;
  bool found = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Fails at the end of the text and also at a malformed block, so a certificate behind a
    // malformed block is not reached.
    if (PEM_read_bio(in, &name, &header, &data, &length) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* cursor = data;
      X509* certificate = d2i_X509(nullptr, &cursor, length);
      // The certificate must fill its block: bytes left over after the DER structure make it count
      // as not found.
      found = certificate != nullptr && cursor == data + length;
      X509_free(certificate);
    }
    // PEM_read_bio allocates all three anew for each block, so they are freed before the loop can
    // end.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (found) break;
  }
  BIO_free(in);
  return found;
}

// Saturates instead of wrapping: 10,000,000,000 s would be 10^19 ns, above the int64 limit of
// about 9.22 * 10^18, and becomes INT64_MAX.
int64_t Nanos(int64_t unix_seconds) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(unix_seconds, int64_t{1'000'000'000}, &ns)) {
    return unix_seconds < 0 ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

bool Within(const turnaccess::Credentials& c, int64_t now_ns) {
  const int64_t expires = Nanos(c.ExpiresAtSeconds);
  // Keeps both sums below from overflowing; the check with the larger bound covers the smaller
  // one.
  if (now_ns > INT64_MAX - kMaxLifetime.count()) return false;
  // A renewal time already past is accepted as long as it is positive and before expiry; Capture
  // then raises the delay to kMinRenewAfter.
  return expires > now_ns + kMinLifetime.count() && expires <= now_ns + kMaxLifetime.count() &&
         c.RenewAfterSeconds > 0 && c.RenewAfterSeconds < c.ExpiresAtSeconds;
}

bool SecretSized(const std::string& text) { return !text.empty() && text.size() <= kMaxSecret; }

}  // namespace

bool ValidOptions(std::string_view mode, base::ByteSpan roots_pem) {
  if (std::find(icehandoff::kModes.begin(), icehandoff::kModes.end(), mode) ==
      icehandoff::kModes.end()) {
    return false;
  }
  if (roots_pem.empty()) return true;
  // The size is checked first, so oversized input is never parsed.
  return roots_pem.size() <= kMaxRootsPEM && HoldsCertificate(roots_pem);
}

base::Result<Captured> Capture(const base::Context& ctx,
                               const std::shared_ptr<continuous::Clock>& clock,
                               const std::function<continuous::WallTime()>& registry_now,
                               const turnaccess::Credentials& credentials, std::string_view mode,
                               base::ByteSpan roots_pem) {
  auto unavailable = [] { return base::Fail(ErrOwnedMediaParticipantUnavailable); };
  if (!ValidOptions(mode, roots_pem) || clock == nullptr) return unavailable();
  auto anchor = continuous::CaptureOwnedTime(ctx, clock, registry_now, kAnchorValidity);
  if (!anchor.has_value()) return unavailable();
  auto owned = continuous::NewOwnedTime(ctx, clock, *anchor);
  if (!owned.has_value()) return unavailable();
  // Read through the owned time, so the limits in Within do not depend on the local wall clock.
  auto now = (*owned)->Now();
  if (!now.has_value()) return unavailable();
  const int64_t now_ns = now->time_since_epoch().count();

  if (!Within(credentials, now_ns) ||
      !turnaccess::Descriptor::Validate(credentials.NodeID, credentials.URLs.items()) ||
      !SecretSized(credentials.Username) || !SecretSized(credentials.Password)) {
    return unavailable();
  }
  icehandoff::Credentials embedded;
  embedded.NodeID = credentials.NodeID;
  embedded.URLs = credentials.URLs.items();
  embedded.Username = credentials.Username;
  embedded.Password = credentials.Password;
  embedded.ExpiresAtSeconds = credentials.ExpiresAtSeconds;
  embedded.RenewAfterSeconds = credentials.RenewAfterSeconds;
  // Through a tree that can be wiped, so that no copy of the password is left behind.
  jsonrecord::Tree tree = jsonrecord::ToTree(embedded);
  std::string encoded = jsonrecord::Encode(tree);
  jsonrecord::WipeTree(tree);
  // The tree is already wiped here, but the encoded text still holds the password and is wiped
  // before the refusal. Cancellation is checked again because it may have come since the anchor
  // was taken.
  if (encoded.empty() || encoded.size() > kMaxCredentialsJSON || ctx.Done()) {
    base::Wipe(encoded);
    return unavailable();
  }
  // With now at 1,700,000,000 s, a renewal at 1,700,000,200 s gives 200 s; one at or before now
  // gives 1 s.
  const std::chrono::nanoseconds renew_after = std::max<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(Nanos(credentials.RenewAfterSeconds) - now_ns), kMinRenewAfter);
  // The encoded text is moved, not copied, while the roots are copied because the span only
  // borrows them.
  auto participant =
      std::make_shared<icehandoff::Participant>(std::string(mode), std::move(encoded), *anchor,
                                                base::Bytes(roots_pem.begin(), roots_pem.end()));
  return Captured{std::move(participant), renew_after};
}

}  // namespace mediahandoff
