/*
 * Fills in a relay configuration on its own copy, so the caller's object stays as it was. Each
 * helper holds one replacement rule, and publicLocatorMode reads two settings that Normalize
 * leaves alone.
 */
#include "companion-e2ee/internetrelay/config.h"

#include <algorithm>

#include "companion-e2ee/internal/relaywire/frame.h"
#include "companion-e2ee/internal/relaywire/wire.h"

namespace internetrelay {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Changes only ASCII letters, whatever the locale: 'R' (82) becomes 'r' (114), and other bytes
// stay.
void Lower(std::string& text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
}

template <typename T>
void AtLeastOne(T& value, T fallback) {
  if (value <= T{}) value = fallback;
}

// A value above the limit gets the default, not the limit: a bucket of 300 ms becomes 25 ms.
void WithinOrDefault(nanoseconds& value, nanoseconds most, nanoseconds fallback) {
  if (value <= nanoseconds::zero() || value > most) value = fallback;
}

}  // namespace

Config Normalize(Config c) {
  if (c.SNISuffix.empty()) c.SNISuffix = std::string(relaywire::kDefaultSNISuffix);
  Lower(c.SNISuffix);
  // front() needs a non-empty string, so the default suffix must be set first.
  if (c.SNISuffix.front() != '.') c.SNISuffix.insert(c.SNISuffix.begin(), '.');
  AtLeastOne<int64_t>(c.MaxWaitingSessions, 1024);
  AtLeastOne<int64_t>(c.MaxFrameBytes, relaywire::kDefaultMaxFrameBytes);
  AtLeastOne<int64_t>(c.MaxConnectionsPerMin, 240);
  AtLeastOne<nanoseconds>(c.RegistrationTTL, seconds(120));
  AtLeastOne<nanoseconds>(c.IdleTimeout, seconds(120));
  AtLeastOne<nanoseconds>(c.HandshakeTimeout, seconds(10));
  Lower(c.ControlTLSName);
  // Zero must be handled before the clamp, which would turn it into 1. Negative values do become
  // 1.
  if (c.MaxControlConnections == 0) c.MaxControlConnections = 4096;
  c.MaxControlConnections = std::clamp<int64_t>(c.MaxControlConnections, 1, 65536);
  AtLeastOne<nanoseconds>(c.IdentityRetention, seconds(34128000));
  AtLeastOne<nanoseconds>(c.IdentityResponseDelay, milliseconds(75));
  WithinOrDefault(c.IdentityResponseBucket, milliseconds(250), milliseconds(25));
  WithinOrDefault(c.IdentityResponseJitter, milliseconds(100), milliseconds(20));
  if (!c.IdentityResponseRandom) {
    // The system source is not owned here, so the deleter does nothing.
    c.IdentityResponseRandom =
        std::shared_ptr<base::RandomSource>(&base::SystemRandom(), [](base::RandomSource*) {});
  }
  return c;
}

bool publicLocatorMode(const Config& config) {
  return config.AllowPublicOpaqueLocator && config.IdentityRegistry == nullptr;
}

}  // namespace internetrelay
